// The Tcl/Tk layer: one crossing point each way between C++ and Tcl.

#include "tk/tk.h"

#include <tcl.h>
#include <tk.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <mutex>

namespace tk {
namespace {

// Tcl must know where it runs before the first interpreter or encoding is made.
void initialise_tcl_once() {
  static std::once_flag once;
  std::call_once(once, [] { Tcl_FindExecutable(nullptr); });
}

Tcl_Encoding utf8_encoding() {
  initialise_tcl_once();
  // Encodings are process-wide in Tcl; this one is kept for the life of the process.
  static const Tcl_Encoding encoding = Tcl_GetEncoding(nullptr, "utf-8");
  return encoding;
}

// ASCII without NUL is written the same in UTF-8 and in Tcl's internal form.
bool is_plain_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c == 0 || c >= 0x80) return false;
  }
  return true;
}

int checked_length(std::size_t length) {
  if (length > static_cast<std::size_t>(INT_MAX)) {
    throw Error("text", "too long for Tcl");
  }
  return static_cast<int>(length);
}

// A Tcl_DString that is freed however the scope is left.
class DString {
 public:
  DString() { Tcl_DStringInit(&string_); }
  DString(const DString&) = delete;
  DString& operator=(const DString&) = delete;
  ~DString() { Tcl_DStringFree(&string_); }

  Tcl_DString* get() { return &string_; }
  std::string_view view() {
    return {Tcl_DStringValue(&string_), static_cast<std::size_t>(Tcl_DStringLength(&string_))};
  }

 private:
  Tcl_DString string_;
};

std::string text_of(Tcl_Obj* obj) {
  int length = 0;
  const char* internal = Tcl_GetStringFromObj(obj, &length);
  std::string_view view(internal, static_cast<std::size_t>(length));
  if (is_plain_ascii(view)) return std::string(view);
  DString external;
  Tcl_UtfToExternalDString(utf8_encoding(), internal, length, external.get());
  return std::string(external.view());
}

// The words named in an error report: the command and its first argument (a widget's
// subcommand, say), each cut short. Later words may carry secrets or outside text.
std::string describe_command(std::span<const Word> words) {
  constexpr std::size_t kMaxWordLength = 60;
  std::string description;
  for (std::size_t i = 0; i < words.size() && i < 2; ++i) {
    std::string word = text_of(words[i].get());
    if (word.size() > kMaxWordLength) word = word.substr(0, kMaxWordLength) + "...";
    if (i > 0) description += ' ';
    description += word;
  }
  return description;
}

std::string interp_result_text(Tcl_Interp* interp) {
  // Hold a reference first: converting the text must not lose the result it converts.
  Obj result(Tcl_GetObjResult(interp));
  return result.text();
}

void set_result_noexcept(Tcl_Interp* interp, const char* utf8) noexcept {
  try {
    Obj message = Obj::from_text(utf8);
    Tcl_SetObjResult(interp, message.get());
  } catch (...) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("C++ callback failed", -1));
  }
}

// The one way from Tcl into C++: every registered command runs through here, and nothing
// thrown gets past it.
int run_command(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) noexcept {
  try {
    const auto& function = *static_cast<const CommandFunction*>(data);
    Tcl_ResetResult(interp);
    CommandCall call(interp,
                     std::span<Tcl_Obj* const>(objv + 1, static_cast<std::size_t>(objc - 1)));
    function(call);
    return TCL_OK;
  } catch (const std::exception& failure) {
    set_result_noexcept(interp, failure.what());
  } catch (...) {
    set_result_noexcept(interp, "C++ callback failed");
  }
  return TCL_ERROR;
}

void delete_command(ClientData data) noexcept { delete static_cast<CommandFunction*>(data); }

void register_command(Tcl_Interp* interp, const std::string& name, CommandFunction function) {
  auto* owned = new CommandFunction(std::move(function));
  // Tcl owns `owned` from here and frees it through delete_command.
  Tcl_CreateObjCommand(interp, name.c_str(), run_command, owned, delete_command);
}

int parse_int(const std::string& text, const char* field) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw Error("event", std::string("the event carries no ") + field);
  }
  return value;
}

std::string sanitised_hint(std::string_view hint) {
  std::string name;
  for (char c : hint) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    name += plain ? c : '_';
  }
  return name.empty() ? std::string("command") : name;
}

}  // namespace

Error::Error(const std::string& command, const std::string& message)
    : std::runtime_error(command + ": " + message), command_(command), message_(message) {}

// --- Obj ---

Obj::Obj(Tcl_Obj* obj) : obj_(obj) { Tcl_IncrRefCount(obj_); }

Obj::Obj(Obj&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }

Obj& Obj::operator=(Obj&& other) noexcept {
  if (this != &other) {
    if (obj_ != nullptr) Tcl_DecrRefCount(obj_);
    obj_ = other.obj_;
    other.obj_ = nullptr;
  }
  return *this;
}

Obj::~Obj() {
  if (obj_ != nullptr) Tcl_DecrRefCount(obj_);
}

Obj Obj::from_text(std::string_view utf8) {
  const int length = checked_length(utf8.size());
  if (is_plain_ascii(utf8)) return Obj(Tcl_NewStringObj(utf8.data(), length));
  DString internal;
  Tcl_ExternalToUtfDString(utf8_encoding(), utf8.data(), length, internal.get());
  const std::string_view converted = internal.view();
  return Obj(Tcl_NewStringObj(converted.data(), checked_length(converted.size())));
}

Obj Obj::from_integer(long long value) { return Obj(Tcl_NewWideIntObj(value)); }

Obj Obj::from_real(double value) { return Obj(Tcl_NewDoubleObj(value)); }

std::string Obj::text() const { return text_of(obj_); }

long long Obj::integer() const {
  Tcl_WideInt value = 0;
  if (Tcl_GetWideIntFromObj(nullptr, obj_, &value) != TCL_OK) {
    throw Error("integer", "expected an integer");
  }
  return value;
}

double Obj::real() const {
  double value = 0;
  if (Tcl_GetDoubleFromObj(nullptr, obj_, &value) != TCL_OK) {
    throw Error("real", "expected a number");
  }
  return value;
}

std::vector<Obj> Obj::elements() const {
  int count = 0;
  Tcl_Obj** items = nullptr;
  if (Tcl_ListObjGetElements(nullptr, obj_, &count, &items) != TCL_OK) {
    throw Error("list", "expected a list");
  }
  std::vector<Obj> result;
  result.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) result.emplace_back(items[i]);
  return result;
}

// --- CommandCall and Event ---

std::string CommandCall::text(std::size_t index) const { return text_of(arguments_[index]); }

long long CommandCall::integer(std::size_t index) const { return Obj(arguments_[index]).integer(); }

Obj CommandCall::object(std::size_t index) const { return Obj(arguments_[index]); }

void CommandCall::set_result(std::string_view utf8) const {
  Obj result = Obj::from_text(utf8);
  Tcl_SetObjResult(interp_, result.get());
}

int Event::height() const { return parse_int(height_, "height"); }
int Event::x_root() const { return parse_int(x_root_, "pointer position"); }
int Event::y_root() const { return parse_int(y_root_, "pointer position"); }

// --- MainWindow ---

void MainWindow::InterpDeleter::operator()(Tcl_Interp* interp) const noexcept {
  Tcl_DeleteInterp(interp);
}

MainWindow::MainWindow(std::unique_ptr<Tcl_Interp, InterpDeleter> interp)
    : interp_(std::move(interp)) {}

MainWindow::MainWindow(MainWindow&& other) noexcept = default;
MainWindow& MainWindow::operator=(MainWindow&& other) noexcept = default;
MainWindow::~MainWindow() = default;

MainWindow MainWindow::create() {
  initialise_tcl_once();
  std::unique_ptr<Tcl_Interp, InterpDeleter> owner(Tcl_CreateInterp());
  Tcl_Interp* interp = owner.get();
  // Tk takes the application's name and class from argv0; it gets no argv to parse.
  Tcl_SetVar2(interp, "argv0", nullptr, "velmora", TCL_GLOBAL_ONLY);
  Tcl_SetVar2(interp, "tcl_interactive", nullptr, "0", TCL_GLOBAL_ONLY);
  if (Tcl_Init(interp) != TCL_OK) throw Error("Tcl_Init", interp_result_text(interp));
  if (Tk_Init(interp) != TCL_OK) throw Error("Tk_Init", interp_result_text(interp));

  // Without `send`, Tk answers no script that another client of the display sends.
  Tcl_DeleteCommand(interp, "send");

  MainWindow window(std::move(owner));
  window.call({"namespace", "eval", "::velmora", ""});
  // Failures that no handler catches go to standard error, one line each; Tk's default
  // would open a modal dialog.
  const std::string reporter =
      window.create_command("report_background_error", [](const CommandCall& call) {
        const std::string message = call.size() > 0 ? call.text(0) : std::string();
        std::fprintf(stderr, "velmora: %s\n", message.c_str());
        std::fflush(stderr);
      });
  window.call({"interp", "bgerror", "", reporter});
  return window;
}

Obj MainWindow::call(std::initializer_list<Word> words) const {
  return call(std::span<const Word>(words.begin(), words.size()));
}

Obj MainWindow::call(std::span<const Word> words) const {
  if (words.empty()) throw Error("call", "no command given");
  constexpr std::size_t kInline = 16;
  std::array<Tcl_Obj*, kInline> inline_words{};
  std::vector<Tcl_Obj*> many_words;
  Tcl_Obj** objv = inline_words.data();
  if (words.size() > kInline) {
    many_words.resize(words.size());
    objv = many_words.data();
  }
  for (std::size_t i = 0; i < words.size(); ++i) objv[i] = words[i].get();

  Tcl_Interp* interp = interp_.get();
  const int status = Tcl_EvalObjv(interp, checked_length(words.size()), objv, TCL_EVAL_GLOBAL);
  if (status != TCL_OK) {
    throw Error(describe_command(words), interp_result_text(interp));
  }
  return Obj(Tcl_GetObjResult(interp));
}

std::string MainWindow::call_text(std::initializer_list<Word> words) const {
  return call(words).text();
}

std::string MainWindow::create_command(std::string_view name_hint, CommandFunction function) const {
  std::string name =
      "::velmora::" + sanitised_hint(name_hint) + "_" + std::to_string(++names_made_);
  register_command(interp_.get(), name, std::move(function));
  return name;
}

void MainWindow::create_named_command(const std::string& name, CommandFunction function) const {
  register_command(interp_.get(), name, std::move(function));
}

void MainWindow::bind(const std::string& tag, const std::string& sequence, Binding binding,
                      EventHandler handler) const {
  bind(tag, std::span<const std::string>(&sequence, 1), binding, std::move(handler));
}

void MainWindow::bind(const std::string& tag, std::span<const std::string> sequences,
                      Binding binding, EventHandler handler, AfterHandler after) const {
  const std::string command =
      create_command("on_event", [handler = std::move(handler)](const CommandCall& call) {
        if (call.size() != 4) throw Error("event", "unexpected fields");
        handler(Event(call.text(0), call.text(1), call.text(2), call.text(3)));
      });
  // The script is ours alone: a command name we made and Tk's %-fields, which Tk
  // substitutes as words of their own.
  std::string script = (binding == Binding::kAdd ? "+" : "") + command + " %W %h %X %Y";
  if (after == AfterHandler::kBreak) script += "\nbreak";
  for (const std::string& sequence : sequences) call({"bind", tag, sequence, script});
}

std::string MainWindow::child_path(const std::string& parent, std::string_view base) const {
  const std::string prefix = parent == path ? std::string() : parent;
  return prefix + "." + std::string(base) + std::to_string(++names_made_);
}

void MainWindow::run_event_loop() const { Tk_MainLoop(); }

}  // namespace tk
