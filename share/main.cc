// Korvadel: shares an application's data directory into a user's home.
//
// Start-up runs strictly in order: the log, the stop handling, the platform
// gateway, the share state, the recorded mounts, the pages and routes, and
// then the HTTP server on :8080. The stop task stops taking requests, lets
// those in flight finish, and only then undoes the mounts.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/synchronization/mutex.h"
#include "share/base/service_limits.h"
#include "share/base/settings.h"
#include "share/handlers.h"
#include "share/http/http_server.h"
#include "share/log/log.h"
#include "share/mount/safe_dir.h"
#include "share/mounter.h"
#include "share/pages/pages.h"
#include "share/restore.h"
#include "share/storage.h"
#include "share/tov_helper.h"
#include "tov-sdk/gateway.h"

namespace korvadel {
namespace {

void initLogger() {
  // A reader of standard output that has gone (the platform's collector
  // restarting) must not end the service: the write fails instead, and the
  // line still reaches the log file. Programs the service runs get every
  // signal at its default action again.
  signal(SIGPIPE, SIG_IGN);
  absl::Status made = openDirectory(logDir, /*create=*/true).status();
  if (!made.ok()) KFATAL("Failed to create log directory: %s", made.message());
  absl::Status opened = openLogFile(logFile);
  if (!opened.ok()) KFATAL("Failed to open log file: %s", opened.message());
}

// What the stop task stops, in this order: the engine once it serves, the
// share actions, and a restore still under way at start-up. A stop that
// comes before the routes are published ends the start there: the server is
// never started after it, so no request can mount anything once the
// clean-up has begun.
class Running {
 public:
  // Publishes `handlers` and starts `engine` on the port with `start`,
  // returning what the start returned, unless the stop has come; then
  // returns nothing and starts nothing. Holds the stop off meanwhile, so
  // the two never cross.
  std::optional<absl::Status> publish(Handlers& handlers, HttpEngine& engine,
                                      absl::FunctionRef<absl::Status()> start)
      ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    if (stopping_) return std::nullopt;
    handlers_ = &handlers;
    absl::Status started = start();
    if (started.ok()) serving_ = &engine;
    return started;
  }

  // No new connection is accepted, the requests in flight get a few seconds
  // to finish, and a share or unshare still under way is waited for; after
  // that none can start. A restore still under way at start-up ends after
  // the share it is mounting. So no mount is made once the clean-up has
  // begun. None of these waits on the gateway.
  void stop() ABSL_LOCKS_EXCLUDED(mu_) {
    HttpEngine* engine;
    Handlers* handlers;
    {
      absl::MutexLock lock(&mu_);
      stopping_ = true;
      engine = serving_;
      handlers = handlers_;
    }
    if (engine != nullptr) {
      engine->stopAccepting();
      engine->waitIdle(stopGrace);
    }
    if (handlers != nullptr) handlers->closeShareActions();
    restoreStop.stop();
  }

  RestoreStop restoreStop;

 private:
  absl::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  HttpEngine* serving_ ABSL_GUARDED_BY(mu_) = nullptr;
  Handlers* handlers_ ABSL_GUARDED_BY(mu_) = nullptr;
};

// SIGINT and SIGTERM are blocked before any other thread exists, so every
// thread inherits the mask and only the stop thread ever receives them. A
// signal that arrives while the stop thread is busy cleaning up stays
// pending and changes nothing.
void setupSignalHandler(Running& running, const MountLayout& layout) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // A parent may have started us with them ignored, and an ignored signal
  // never reaches sigwait. Blocked first, so neither can end us in between.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  std::thread([stops, &running, layout] {
    int sig = 0;
    while (sigwait(&stops, &sig) != 0) {
    }
    KLOG("Received termination signal. Cleaning up mounts...");
    running.stop();
    cleanupMounts(globalState, layout);
    absl::Status saved = retryFailedSave(globalState, stateFile);
    if (!saved.ok()) KLOG("Failed to save state at stop: %s", saved.message());
    flushSuppressedLines();
    _exit(0);
  }).detach();
}

}  // namespace
}  // namespace korvadel

int main() {
  using namespace korvadel;
  initLogger();
  // main never returns, so what it makes lives until the stop task ends
  // the process.
  Running running;
  const MountLayout layout;
  setupSignalHandler(running, layout);

  // Waits, without a limit of its own, until the gateway accepts the
  // connection; a stop signal meanwhile still ends the process cleanly.
  auto gateway = tov::NewAPIGateway(tov::CallContext::Background());
  if (!gateway.ok()) KFATAL("Initial Tov Api failed: %s", gateway.status().message());
  tovapi = std::move(*gateway);

  absl::Status loaded = initStorage(globalState, stateFile);
  if (!loaded.ok()) KLOG("Warning: Failed to initialize storage: %s", loaded.message());

  restoreMounts(globalState, layout, &running.restoreStop);

  HttpEngine engine;
  absl::Status pages = initTemplates();
  if (!pages.ok()) {
    fprintf(stderr, "%s\n", std::string(pages.message()).c_str());
    _exit(2);
  }
  AppCatalogue catalogue(globalState, layout);
  Handlers handlers({globalState, stateFile, layout}, catalogue);
  handlers.registerRoutes(engine);

  std::optional<absl::Status> started = running.publish(handlers, engine, [&] {
    KLOG("Server starting on :%d", listenPort);
    return engine.start(listenPort);
  });
  if (started && !started->ok()) {
    // A service that cannot serve leaves nothing mounted behind it; the
    // records stay, so the shares come back at the next start.
    KLOG("Failed to serve HTTP: %s", started->message());
    cleanupMounts(globalState, layout);
    _exit(1);
  }
  // The engine serves on threads of its own until the stop task ends the
  // process; after a stop that came first, the stop task is at work already.
  for (;;) pause();
}
