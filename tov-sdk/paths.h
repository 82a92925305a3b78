// Where the platform puts what an application needs to reach its API
// gateway: the certificates and the gateway's socket. Kept apart from the
// dial, so that a program can name these paths without gRPC's headers.
#ifndef KORVADEL_TOV_SDK_PATHS_H_
#define KORVADEL_TOV_SDK_PATHS_H_

namespace tov {

// PEM file of the CA certificates that the gateway's certificate must chain to.
inline constexpr char CAPath[] = "/tovapp/run/certs/box.crt";
// PEM file of the application's client certificate, intermediates after it.
inline constexpr char APPCertPath[] = "/tovapp/run/certs/app.crt";
// PEM file of the client certificate's private key.
inline constexpr char APPKeyPath[] = "/tovapp/run/certs/app.key";
// The gateway's default dial target, a Unix socket reached over TLS.
inline constexpr char RuntimeSocketPath[] = "unix:///tovapp/run/sys/tov-apis.socket";

}  // namespace tov

#endif  // KORVADEL_TOV_SDK_PATHS_H_
