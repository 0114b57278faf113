#pragma once

// The public services' default endpoints, which credentials take when nothing
// else is given, and the Azure storage emulator's published account.
namespace CloudEndpoints {

inline constexpr const char* kS3 = "s3.amazonaws.com";
inline constexpr const char* kAzureFiles = "file.core.windows.net";
inline constexpr const char* kAzureBlob = "blob.core.windows.net";
inline constexpr const char* kGoogleCloudStorage = "storage.googleapis.com";
// Host and API version path of Microsoft Graph.
inline constexpr const char* kMicrosoftGraph = "graph.microsoft.com/v1.0";
inline constexpr const char* kMicrosoftGraphHost = "graph.microsoft.com";
// The identity platform's host, where client credentials become tokens.
inline constexpr const char* kMicrosoftLogin = "login.microsoftonline.com";

// The storage emulator's fixed account and the key it publishes for it:
// neither is a secret, every emulator install accepts them.
inline constexpr const char* kEmulatorAccount = "devstoreaccount1";
inline constexpr const char* kEmulatorAccountKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
// The only host the emulator rule accepts, with or without a port.
inline constexpr const char* kEmulatorHost = "127.0.0.1";

}  // namespace CloudEndpoints
