/*
 * Builds the gateway handle in three steps: TLS credentials, then a blocking dial, then fourteen
 * service clients created on the one shared channel. An error from either of the first two steps
 * is returned before any client exists.
 */
#include "tov-sdk/gateway.h"

#include <utility>

namespace tov {

absl::StatusOr<std::unique_ptr<APIGateway>> NewAPIGateway(const CallContext& ctx) {
  // Built even when dialConn goes plaintext, so invalid certificate files fail here before any
  // dial starts.
  auto cred = BuildClientCredOption(CAPath, APPKeyPath, APPCertPath);
  if (!cred.ok()) return cred.status();
  auto conn = internal::dialConn(ctx, *cred);
  if (!conn.ok()) return conn.status();

  auto gw = std::make_unique<APIGateway>();
  // Stored in the handle before the clients are made, so every client receives this same shared
  // channel.
  gw->conn = *std::move(conn);
  gw->cred = *std::move(cred);
  gw->Box = common::NewBoxServiceClient(gw->conn);
  gw->Users = common::NewUserManagerClient(gw->conn);
  gw->Devices = common::NewEndDeviceServiceClient(gw->conn);
  gw->Permisions = common::NewPermissionManagerClient(gw->conn);
  gw->PeripheralDevice = common::NewPeripheralDeviceServiceClient(gw->conn);
  gw->ISCSIService = common::NewISCSIServiceClient(gw->conn);
  gw->FileTransfer = common::NewFileTransferServiceClient(gw->conn);
  gw->PkgManager = sys::NewPackageManagerClient(gw->conn);
  gw->AccessControler = sys::NewAccessControlerServiceClient(gw->conn);
  gw->Btrfs = sys::NewBtrfsUtilClient(gw->conn);
  gw->DirMonitor = sys::NewDirMonitorClient(gw->conn);
  gw->Message = common::NewMessageServiceClient(gw->conn);
  gw->TvOS = sys::NewTvOSClient(gw->conn);
  gw->Version = sys::NewVersionInfoServiceClient(gw->conn);
  return gw;
}

}  // namespace tov
