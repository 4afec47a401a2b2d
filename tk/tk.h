// A thin, safe layer over the Tcl/Tk C API: an owning interpreter with Tk's main window,
// reference-counted Tcl objects, commands called word by word, and C++ callbacks registered
// as Tcl commands.
//
// Safety rules the layer enforces:
//  - Every call goes through Tcl_EvalObjv with one Tcl_Obj per word, so text that comes from
//    outside (typed, pasted, received) is always a word of its own and is never parsed as a
//    script.
//  - Text crosses in both directions through Tcl's utf-8 encoding, because Tcl's internal
//    form is not UTF-8: it writes NUL as C0 80 and characters beyond U+FFFF as surrogate pairs.
//  - A failed Tcl call becomes a tk::Error; a C++ exception inside a callback becomes a Tcl
//    error and never crosses into C.
//
// Thread: a MainWindow and everything made from it belong to the thread that created it, as
// Tcl requires; the viewer uses one thread, the event loop's.

#ifndef VELMORA_TK_TK_H_
#define VELMORA_TK_TK_H_

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct Tcl_Interp;
struct Tcl_Obj;

namespace tk {

// A Tcl call that failed. what() is "<command>: <Tcl's message>", where <command> is the first
// two words of the call, never more, so the text of later words (which may be a password or a
// transcript) does not leak into reports.
class Error : public std::runtime_error {
 public:
  Error(const std::string& command, const std::string& message);
  const std::string& command() const { return command_; }
  const std::string& message() const { return message_; }

 private:
  std::string command_;
  std::string message_;
};

// An owned reference to a Tcl object. Move-only; the reference is released on destruction.
class Obj {
 public:
  Obj() = default;
  // Takes a new reference to `obj`. REQUIRES: obj != nullptr.
  explicit Obj(Tcl_Obj* obj);
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;
  Obj(Obj&& other) noexcept;
  Obj& operator=(Obj&& other) noexcept;
  ~Obj();

  // A new string object holding the UTF-8 text `utf8`.
  static Obj from_text(std::string_view utf8);
  static Obj from_integer(long long value);
  static Obj from_real(double value);
  // Another reference to the same object.
  Obj share() const { return Obj(obj_); }

  Tcl_Obj* get() const { return obj_; }
  // The object's string value, as UTF-8.
  std::string text() const;
  // The object's value as a number; throws Error when it is not one.
  long long integer() const;
  double real() const;
  // The elements of the object read as a Tcl list; throws Error when it is not one.
  std::vector<Obj> elements() const;

 private:
  Tcl_Obj* obj_ = nullptr;
};

// One word of a call: a string literal, UTF-8 text, a number, or an existing object.
class Word {
 public:
  Word(const char* utf8) : obj_(Obj::from_text(utf8)) {}
  Word(std::string_view utf8) : obj_(Obj::from_text(utf8)) {}
  Word(const std::string& utf8) : obj_(Obj::from_text(utf8)) {}
  Word(int value) : obj_(Obj::from_integer(value)) {}
  Word(long value) : obj_(Obj::from_integer(value)) {}
  Word(long long value) : obj_(Obj::from_integer(value)) {}
  Word(unsigned long value) : obj_(Obj::from_integer(static_cast<long long>(value))) {}
  Word(double value) : obj_(Obj::from_real(value)) {}
  Word(const Obj& obj) : obj_(obj.share()) {}

  Tcl_Obj* get() const { return obj_.get(); }

 private:
  Obj obj_;
};

// The arguments a registered command was called with (the command's own name excluded), and
// the way to set its result.
class CommandCall {
 public:
  CommandCall(Tcl_Interp* interp, std::span<Tcl_Obj* const> arguments)
      : interp_(interp), arguments_(arguments) {}

  std::size_t size() const { return arguments_.size(); }
  // REQUIRES: index < size(). Throws Error when the argument is not of the kind asked for.
  std::string text(std::size_t index) const;
  long long integer(std::size_t index) const;
  Obj object(std::size_t index) const;
  void set_result(std::string_view utf8) const;

 private:
  Tcl_Interp* interp_;
  std::span<Tcl_Obj* const> arguments_;
};

// A C++ function callable from Tcl. An exception it throws becomes the command's Tcl error.
using CommandFunction = std::function<void(const CommandCall&)>;

// An event binding's view of the event: the %W, %h, %X and %Y fields that the layer's binding
// scripts pass. A field that an event does not carry reads as a failure.
class Event {
 public:
  Event(std::string widget, std::string height, std::string x_root, std::string y_root)
      : widget_(std::move(widget)),
        height_(std::move(height)),
        x_root_(std::move(x_root)),
        y_root_(std::move(y_root)) {}

  // The path of the window the event was reported to.
  const std::string& widget() const { return widget_; }
  // The window's new height in pixels (Configure events). Throws Error when absent.
  int height() const;
  // The pointer's position in root-window coordinates. Throws Error when absent.
  int x_root() const;
  int y_root() const;

 private:
  std::string widget_, height_, x_root_, y_root_;
};

using EventHandler = std::function<void(const Event&)>;

// Whether a binding is added to the script a tag already has for the sequence ("+" prefix)
// or replaces it.
enum class Binding { kReplace, kAdd };

// Whether Tk goes on to the event's remaining binding tags after the handler (the widget's
// class, its toplevel, "all") or stops there (`break`).
enum class AfterHandler { kContinue, kBreak };

// Tk's main window "." and the Tcl interpreter that drives it. Move-only; destroying it
// deletes the interpreter.
class MainWindow {
 public:
  // Creates an interpreter, initialises Tcl, loads Tk (opening the display that $DISPLAY
  // names) and hardens it: `send` is removed, so other clients of the display cannot run
  // scripts here, and background errors are written as one line to standard error instead of
  // Tk's dialog. Hands Tk no command line. Throws Error when any step fails.
  static MainWindow create();

  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  MainWindow(MainWindow&& other) noexcept;
  MainWindow& operator=(MainWindow&& other) noexcept;
  ~MainWindow();

  // The main window's path name.
  static constexpr const char* path = ".";

  // Calls the command made of `words`, one Tcl word each, and returns its result.
  // Throws Error when the command fails.
  Obj call(std::initializer_list<Word> words) const;
  Obj call(std::span<const Word> words) const;
  // The same, with the result as UTF-8 text.
  std::string call_text(std::initializer_list<Word> words) const;

  // Registers `function` as a new Tcl command and returns its unique, fully qualified name,
  // made from `name_hint`. The command lives until the interpreter is deleted.
  std::string create_command(std::string_view name_hint, CommandFunction function) const;
  // Registers `function` under exactly `name`, replacing any command of that name.
  void create_named_command(const std::string& name, CommandFunction function) const;

  // Binds `handler` to `sequence` on the binding tag `tag` (`bind tag sequence script`). The
  // script is made by the layer from the new command's name and %-fields only.
  void bind(const std::string& tag, const std::string& sequence, Binding binding,
            EventHandler handler) const;
  // The same for each of `sequences`, all served by one handler.
  void bind(const std::string& tag, std::span<const std::string> sequences, Binding binding,
            EventHandler handler, AfterHandler after = AfterHandler::kContinue) const;
  // Returns a new name for a child of `parent`, unique in this interpreter: "<parent>.<base>N"
  // (or ".<base>N" under the main window).
  std::string child_path(const std::string& parent, std::string_view base) const;

  // Runs Tk's event loop until the main window has been destroyed.
  void run_event_loop() const;

  Tcl_Interp* interp() const { return interp_.get(); }

 private:
  struct InterpDeleter {
    void operator()(Tcl_Interp* interp) const noexcept;
  };
  explicit MainWindow(std::unique_ptr<Tcl_Interp, InterpDeleter> interp);

  std::unique_ptr<Tcl_Interp, InterpDeleter> interp_;
  mutable std::size_t names_made_ = 0;
};

}  // namespace tk

#endif  // VELMORA_TK_TK_H_
