// The handle on the platform's API gateway: one connection, and on it one
// client for each of the fourteen platform services an application may call.
#ifndef KORVADEL_TOV_SDK_GATEWAY_H_
#define KORVADEL_TOV_SDK_GATEWAY_H_

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include <memory>

#include "absl/status/statusor.h"
#include "common/box.client.h"
#include "common/end_device.client.h"
#include "common/filetrans.client.h"
#include "common/iscsi.client.h"
#include "common/message.client.h"
#include "common/peripheral_device.client.h"
#include "common/security_context.client.h"
#include "common/users.client.h"
#include "sys/btrfs.client.h"
#include "sys/dirmon.client.h"
#include "sys/ingress.client.h"
#include "sys/package_manager.client.h"
#include "sys/tvos.client.h"
#include "sys/version.client.h"
#include "tov-sdk/call.h"
#include "tov-sdk/call_context.h"
#include "tov-sdk/dial.h"

namespace tov {

// Short names for the platform's two RPC packages.
namespace sys = ::cloud::nimbrel::apis::sys;
namespace common = ::cloud::nimbrel::apis::common;

// Made once by NewAPIGateway and never closed: the connection lives until the
// process ends. Every client, and the handle as a whole, may be used by any
// number of threads at once; all calls share the one connection.
class APIGateway {
 private:
  friend absl::StatusOr<std::unique_ptr<APIGateway>> NewAPIGateway(const CallContext& ctx);

  // Declared first so that the clients, which share it, are destroyed first.
  std::shared_ptr<grpc::Channel> conn;
  // The TLS credentials, kept also when the connection is plaintext.
  std::shared_ptr<grpc::ChannelCredentials> cred;

 public:
  std::unique_ptr<common::BoxServiceClient> Box;
  std::unique_ptr<common::UserManagerClient> Users;
  std::unique_ptr<common::EndDeviceServiceClient> Devices;
  std::unique_ptr<common::PermissionManagerClient> Permisions;
  std::unique_ptr<common::PeripheralDeviceServiceClient> PeripheralDevice;
  std::unique_ptr<common::ISCSIServiceClient> ISCSIService;
  std::unique_ptr<common::FileTransferServiceClient> FileTransfer;
  std::unique_ptr<sys::PackageManagerClient> PkgManager;
  std::unique_ptr<sys::AccessControlerServiceClient> AccessControler;
  std::unique_ptr<sys::BtrfsUtilClient> Btrfs;
  std::unique_ptr<sys::DirMonitorClient> DirMonitor;
  std::unique_ptr<common::MessageServiceClient> Message;
  std::unique_ptr<sys::TvOSClient> TvOS;
  std::unique_ptr<sys::VersionInfoServiceClient> Version;
};

// Builds the handle:
// 1. BuildClientCredOption(CAPath, APPKeyPath, APPCertPath), also when the
//    connection will be plaintext, so the three files must always be valid;
// 2. internal::dialConn(ctx, cred), which blocks until the gateway is ready;
// 3. the fourteen clients on that one connection.
// Returns the handle, or the error of step 1 or 2 unchanged. With a context
// that never ends, a missing or failing gateway makes it wait, not fail.
absl::StatusOr<std::unique_ptr<APIGateway>> NewAPIGateway(const CallContext& ctx);

}  // namespace tov

#endif  // KORVADEL_TOV_SDK_GATEWAY_H_
