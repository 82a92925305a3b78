/*
 * Provides file helpers that tests use to build and inspect folders, plus ChildProcess, which runs
 * a program with its output captured. Start forks, redirects the program's output into files in a
 * temporary folder, and execs it. The other methods poll that pid with waitpid and WNOHANG.
 * Running is the one place the child is reaped, and it caches the exit status there. WaitForPort,
 * Wait, Signal and the destructor all go through it. The destructor kills a child that is still
 * running and removes the output folder.
 */
#include "tests/support/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "share/base/file_io.h"

extern char** environ;

namespace korvadel_test {
namespace {

// Makes one connection attempt to the port on loopback and closes it at once; it serves as the
// readiness probe.
bool Connects(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

// A missing or unreadable file reads as "".
std::string ReadFile(const std::string& path) { return korvadel::readWholeFile(path).value_or(""); }

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // An ASSERT in a void helper ends only this helper, not the calling test.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// Maps each path found under dir to a description of its entry. A path in skip is left out, along
// with everything below it.
std::map<std::string, std::string> TreeSnapshot(const std::string& dir,
                                                const std::set<std::string>& skip) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().string();
    if (skip.contains(name)) {
      it.disable_recursion_pending();
      continue;
    }
    // The symlink test comes first because is_directory follows the link.
    if (it->is_symlink()) {
      entries[name] = "link to " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      entries[name] = "folder";
    } else {
      entries[name] = "file " + ReadFile(name);
    }
  }
  return entries;
}

void FolderAt(const std::string& path) { WriteFile(path + "/records", "kept"); }

void LinkLoopAt(const std::string& path) {
  // The link points at itself, so any lookup through it loops.
  ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0) << path;
}

PathMaker TextAt(std::string text) {
  return [text = std::move(text)](const std::string& path) { WriteFile(path, text); };
}

void WriteScript(const std::string& path, const std::string& text) {
  WriteFile(path, text);
  // Sets the permission bits to exactly owner read, write and execute.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::string FormEncode(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    // Every byte that is not a letter or a digit is escaped, a space included; for example "a b/"
    // becomes "a%20b%2F".
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

absl::StatusOr<std::unique_ptr<ChildProcess>> ChildProcess::Start(
    const std::vector<std::string>& argv, const std::vector<std::string>& env,
    bool ownMountNamespace) {
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  char tmpl[] = "/tmp/korvadel-child-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return absl::InternalError("mkdtemp failed");
  child->dir_ = tmpl;

  std::vector<std::string> envs;
  // An entry in env replaces any inherited variable of the same name. For example, passing PORT=9
  // drops the inherited PORT and appends PORT=9 last.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& o : env) overridden |= o.substr(0, o.find('=')) == name;
    if (!overridden) envs.push_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  // The argument and environment arrays are built before fork, so the child only calls into the
  // system.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  std::string out = child->dir_ + "/stdout", err = child->dir_ + "/stderr";

  pid_t pid = fork();
  if (pid < 0) return absl::InternalError("fork failed");
  if (pid == 0) {
    // Exit codes 126 (unshare failed) and 127 (exec failed) reach the parent through Wait.
    if (ownMountNamespace && unshare(CLONE_NEWNS) != 0) _exit(126);
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    sigset_t none;
    sigemptyset(&none);
    // A blocked signal mask survives fork and exec, so it is cleared here to let the program
    // receive the signals the tests send.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvpe(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  child->pid_ = pid;
  return child;
}

absl::StatusOr<std::unique_ptr<ChildProcess>> ChildProcess::StartKorvadel(
    const std::vector<std::string>& env) {
  return Start({KORVADEL_BINARY}, env, /*ownMountNamespace=*/true);
}

ChildProcess::~ChildProcess() {
  if (Running()) {
    kill(pid_, SIGKILL);
    // After SIGKILL the child should be reaped well within the timeout.
    Wait(5s);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool ChildProcess::Running() {
  // A status_ other than -1 means the child was already reaped. waitpid must not run again then,
  // since the pid may be reused.
  if (status_ != -1 || pid_ < 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A signal death is recorded as 128 plus its number; for example, SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

bool ChildProcess::WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Connects(port)) return true;
    // A child that has exited will never listen, so the wait ends early with false.
    if (!Running()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool ChildProcess::WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The output is checked before the deadline, so even a zero timeout checks once.
    if (Stdout().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void ChildProcess::Signal(int sig) {
  if (Running()) kill(pid_, sig);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    // A timeout returns -1, which no exit or signal status can be.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

// Rereads the whole output written so far, on every call.
std::string ChildProcess::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string ChildProcess::Stderr() const { return ReadFile(dir_ + "/stderr"); }

}  // namespace korvadel_test
