// Running other programs from a test: a command that runs to its end with its output
// captured, and a program left running in the background until the test stops it.

#ifndef VELMORA_TESTS_PROCESS_H_
#define VELMORA_TESTS_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora_test {

struct Finished {
  // The exit status, or 128 + the signal that ended it.
  int status = -1;
  std::string out;
  std::string err;
};

// The current environment less the variables named in `unset`.
inline std::vector<std::string> environment_without(const std::vector<std::string>& unset) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable(*entry);
    bool keep = true;
    for (const std::string& name : unset) {
      if (variable.compare(0, name.size() + 1, name + "=") == 0) keep = false;
    }
    if (keep) result.push_back(variable);
  }
  return result;
}

// A child process with its standard output and error read through pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv,
                 std::optional<std::vector<std::string>> environment = std::nullopt,
                 const std::string& input = "") {
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(in_pipe) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    if (environment) {
      for (const std::string& entry : *environment) env.push_back(const_cast<char*>(entry.c_str()));
      env.push_back(nullptr);
    }
    const int spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(),
                                     environment ? env.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (spawned != 0) {
      close(in_pipe[1]);
      throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(spawned));
    }
    if (!input.empty()) {
      const ssize_t written = write(in_pipe[1], input.data(), input.size());
      (void)written;
    }
    close(in_pipe[1]);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() {
    if (!finished_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    close(out_fd_);
    close(err_fd_);
  }

  // Waits up to `limit` for the child to end; nullopt if it is still running then.
  std::optional<Finished> wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      drain(10);
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        finished_ = true;
        while (drain(0)) {
        }
        result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result_;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    }
  }

  pid_t pid() const { return pid_; }

 private:
  // Reads what is available; returns whether anything was read.
  bool drain(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) return false;
    bool read_any = false;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(n));
        read_any = true;
      }
    }
    return read_any;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool finished_ = false;
  Finished result_;
};

// Runs `argv` to its end (at most `limit`) and returns what it did.
inline Finished run(const std::vector<std::string>& argv,
                    std::chrono::milliseconds limit = std::chrono::seconds(30),
                    const std::string& input = "") {
  Child child(argv, std::nullopt, input);
  if (auto finished = child.wait_for(limit)) return *finished;
  throw std::runtime_error(argv[0] + " did not finish in time");
}

}  // namespace velmora_test

#endif  // VELMORA_TESTS_PROCESS_H_
