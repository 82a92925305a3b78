/*
 * Serves every method not claimed by an extra service through one generic callback service, so
 * answers can be raw bytes. Start picks the listener and credentials, creates the Recorder and
 * Methods, and registers them with a gRPC server. Each call gets an Exchange that records it,
 * looks up the Fixture by user and answers, possibly after an alarm. All Exchanges share the
 * mutex-guarded Recorder. Because server_ is declared last, it is destroyed before the Methods and
 * Recorder it calls into.
 */
#include "tools/dev-gateway/server.h"

#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "share/base/file_io.h"
#include "sys/package_manager.pb.h"

namespace devgateway {
namespace {

namespace sys = cloud::nimbrel::apis::sys;

constexpr char kQueryApplication[] = "/cloud.nimbrel.apis.sys.PackageManager/QueryApplication";
constexpr char kUserIdKey[] = "x-hc-user-id";
// gRPC's default limit on a received message; the oversize answer exceeds it.
constexpr size_t kReceiveLimit = 4 * 1024 * 1024;

// Joins the buffer's slices into one string; if the buffer cannot be dumped, the result is empty.
std::string Bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (buffer.Dump(&slices).ok()) {
    for (const grpc::Slice& s : slices) {
      out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  return out;
}

grpc::ByteBuffer Buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// For kOversize, the fixture's list is copied and one filler entry is appended with a description
// of kReceiveLimit bytes, so the message is over the limit whatever the list holds.
std::string AnswerBytes(const Reply& reply) {
  switch (reply.fault.answer) {
    case Answer::kApps:
      return reply.apps->SerializeAsString();
    case Answer::kOversize: {
      sys::QueryApplicationResponse big = *reply.apps;
      sys::AppInfo* filler = big.add_info_list();
      filler->set_appid("oversize");
      filler->set_deploy_id("oversize");
      filler->set_description(std::string(kReceiveLimit, 'x'));
      return big.SerializeAsString();
    }
    case Answer::kUndecodable:
      // Field 1 announces 100 bytes and the answer ends after 3.
      return std::string(
          "\x0a\x64"
          "abc",
          5);
  }
  return "";
}

}  // namespace

// Keeps the calls in order and passes each to Options::on_call.
class Server::Recorder {
 public:
  explicit Recorder(std::function<void(const Call&)> on_call) : on_call_(std::move(on_call)) {}

  // The call is stored under the lock, but on_call_ runs after the lock is released, so a slow
  // callback does not hold up other recordings or calls().
  Call Record(const grpc::GenericCallbackServerContext& ctx, std::string request) {
    Call call;
    call.method = ctx.method();
    for (auto [it, end] = ctx.client_metadata().equal_range(kUserIdKey); it != end; ++it) {
      call.user_ids.emplace_back(it->second.data(), it->second.size());
    }
    call.request_bytes = std::move(request);
    call.peer = ctx.peer();
    {
      absl::MutexLock lock(&mu_);
      calls_.push_back(call);
    }
    if (on_call_) on_call_(call);
    return call;
  }

  std::vector<Call> calls() const {
    absl::MutexLock lock(&mu_);
    return calls_;
  }

 private:
  const std::function<void(const Call&)> on_call_;
  mutable absl::Mutex mu_;
  std::vector<Call> calls_ ABSL_GUARDED_BY(mu_);
};

// Every method without a service of its own comes here as raw bytes, so
// that an answer can also be bytes that are no QueryApplicationResponse.
class Server::Methods final : public grpc::CallbackGenericService {
 public:
  Methods(Fixture fixture, Recorder* recorder)
      : fixture_(std::move(fixture)), recorder_(recorder) {}

  // The reactor deletes itself in its own OnDone.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Exchange(this, ctx);
  }

 private:
  // One call: QueryApplication reads its request and answers from the
  // fixture, after the user's delay if any; anything else is UNIMPLEMENTED.
  class Exchange final : public grpc::ServerGenericBidiReactor {
   public:
    Exchange(Methods* methods, grpc::GenericCallbackServerContext* ctx)
        : methods_(methods), ctx_(ctx) {
      // Only QueryApplication reads a request. Every other method is recorded with empty request
      // bytes and finished at once.
      if (ctx->method() == kQueryApplication) {
        StartRead(&request_);
        return;
      }
      methods_->recorder_->Record(*ctx_, "");
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                          "dev-gateway does not serve " + ctx->method()));
    }

    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
        return;
      }
      Call call = methods_->recorder_->Record(*ctx_, Bytes(request_));
      // Only the first x-hc-user-id value picks the reply. With none, the empty uid is looked up,
      // which gives the default list unless the fixture names "".
      Reply reply = methods_->fixture_.For(call.user_ids.empty() ? "" : call.user_ids[0]);
      status_ = reply.fault.status;
      // A request that does not parse replaces any fault status with INTERNAL, but the fault's
      // delay still applies.
      if (sys::QueryApplicationRequest parsed; !parsed.ParseFromString(call.request_bytes)) {
        status_ = grpc::Status(grpc::StatusCode::INTERNAL, "request is no QueryApplicationRequest");
      }
      // A response body is built only for an OK status; a failing status is sent without one.
      if (status_.ok()) response_ = Buffer(AnswerBytes(reply));
      if (reply.fault.delay.count() == 0) {
        Answer();
        return;
      }
      // A cancelled call fires the alarm early, with `fired` false.
      alarm_.Set(std::chrono::system_clock::now() + reply.fault.delay, [this](bool fired) {
        if (fired) {
          Answer();
        } else {
          Finish(grpc::Status::CANCELLED);
        }
      });
    }

    // Cancelling the alarm makes its callback run with fired false, which finishes the call as
    // CANCELLED.
    void OnCancel() override { alarm_.Cancel(); }
    void OnDone() override { delete this; }

   private:
    void Answer() {
      if (status_.ok()) {
        StartWriteAndFinish(&response_, grpc::WriteOptions(), status_);
      } else {
        Finish(status_);
      }
    }

    Methods* const methods_;
    grpc::GenericCallbackServerContext* const ctx_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
    grpc::Status status_;
    grpc::Alarm alarm_;
  };

  const Fixture fixture_;
  Recorder* const recorder_;
};

absl::StatusOr<std::unique_ptr<Server>> Server::Start(Options options) {
  bool on_socket = !options.socket_path.empty();
  // True when both or neither listener is given. For example, socket "/tmp/gw" with an empty
  // listen address passes, while both empty fails.
  if (on_socket == !options.listen_address.empty()) {
    return absl::InvalidArgumentError("give either a socket path or a listen address");
  }
  std::shared_ptr<grpc::ServerCredentials> creds;
  std::string address;
  if (on_socket) {
    auto ca = korvadel::readWholeFile(options.certs_dir + "/box.crt");
    auto cert = korvadel::readWholeFile(options.certs_dir + "/gateway.crt");
    auto key = korvadel::readWholeFile(options.certs_dir + "/gateway.key");
    // The files are checked in the order box.crt, gateway.crt, gateway.key, and the first read
    // error is returned.
    for (const auto* file : {&ca, &cert, &key}) {
      if (!file->ok()) return file->status();
    }
    grpc::SslServerCredentialsOptions tls(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = *ca;
    tls.pem_key_cert_pairs.push_back({*key, *cert});
    creds = grpc::SslServerCredentials(tls);
    address = "unix:" + options.socket_path;
  } else {
    creds = grpc::InsecureServerCredentials();
    address = options.listen_address;
  }

  std::unique_ptr<Server> server(new Server());
  server->recorder_ = std::make_unique<Recorder>(std::move(options.on_call));
  server->methods_ = std::make_unique<Methods>(std::move(options.fixture), server->recorder_.get());
  grpc::ServerBuilder builder;
  // Only a TCP listener reports its port, which BuildAndStart fills in; for port 0 it is the free
  // port chosen.
  builder.AddListeningPort(address, creds, on_socket ? nullptr : &server->port_);
  for (grpc::Service* service : options.extra_services) {
    builder.RegisterService(service);
  }
  // The generic service only gets methods that no registered service handles, so extra services
  // take precedence.
  builder.RegisterCallbackGenericService(server->methods_.get());
  server->server_ = builder.BuildAndStart();
  if (server->server_ == nullptr) {
    return absl::UnavailableError("cannot listen on " + address);
  }
  return server;
}

Server::~Server() {
  if (server_ != nullptr) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
}

std::vector<Call> Server::calls() const { return recorder_->calls(); }

}  // namespace devgateway
