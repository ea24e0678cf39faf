// The texts that stand as values in the cloud records. The records hold them as plain text
// and their readers take any text; the builders and the bridges use these names so the
// spelling lives in one place.
#pragma once

#include <string_view>

namespace ov::cloud_messages::vocab {

// DeviceTelemetryIngestRequest::health (the cloud's names for the health verdicts).
inline constexpr std::string_view kHealthHealthy = "healthy";
inline constexpr std::string_view kHealthWarning = "warning";
inline constexpr std::string_view kHealthCritical = "critical";

// DeviceNetworkAddress::kind.
inline constexpr std::string_view kAddressEthernet = "ethernet";
inline constexpr std::string_view kAddressWifi = "wifi";

// DeviceGpioPinState::direction.
inline constexpr std::string_view kGpioInput = "input";
inline constexpr std::string_view kGpioOutput = "output";

// DeviceProviderCatalogTelemetry::api_key_state.
inline constexpr std::string_view kApiKeySaved = "saved";
inline constexpr std::string_view kApiKeyMissing = "missing";
inline constexpr std::string_view kApiKeyNotRequired = "not-required";

// DeviceJobUpdateRequest::state.
inline constexpr std::string_view kJobSucceeded = "succeeded";
inline constexpr std::string_view kJobFailed = "failed";

// ClaimShellSessionCommandResponse::kind, matched exactly.
inline constexpr std::string_view kShellStart = "start";
inline constexpr std::string_view kShellInput = "input";
inline constexpr std::string_view kShellResize = "resize";
inline constexpr std::string_view kShellClose = "close";

// UpdateShellSessionStateRequest::state and AppendShellSessionOutputRequest::stream.
inline constexpr std::string_view kShellActive = "active";
inline constexpr std::string_view kShellClosed = "closed";
inline constexpr std::string_view kShellFailed = "failed";
inline constexpr std::string_view kShellStdout = "stdout";
inline constexpr std::string_view kShellStderr = "stderr";

// CompleteDeviceFileOperationRequest::state.
inline constexpr std::string_view kFileOperationSucceeded = "succeeded";
inline constexpr std::string_view kFileOperationFailed = "failed";

// ClaimDeviceFileOperationResponse::operation, matched exactly.
inline constexpr std::string_view kFileListDir = "list_dir";
inline constexpr std::string_view kFileDownload = "download_file";
inline constexpr std::string_view kFileWrite = "write_file";
inline constexpr std::string_view kFileCreate = "create_file";
inline constexpr std::string_view kFileUpload = "upload_file";
inline constexpr std::string_view kFileDeletePath = "delete_path";
inline constexpr std::string_view kFileCreateDirectory = "create_directory";

// DeviceFileListResponse::mode and root_label.
inline constexpr std::string_view kFileModeOstrel = "ostrel";
inline constexpr std::string_view kFileModeFull = "full";
inline constexpr std::string_view kRootFullFilesystem = "Full filesystem";
inline constexpr std::string_view kRootYeltData = "Yelt Data";
inline constexpr std::string_view kRootOstrelHome = "OSTREL_HOME";

// DeviceFileEntry::kind.
inline constexpr std::string_view kEntryDirectory = "directory";
inline constexpr std::string_view kEntryFile = "file";
inline constexpr std::string_view kEntrySymlink = "symlink";
inline constexpr std::string_view kEntryOther = "other";

// Media types the device sends.
inline constexpr std::string_view kOctetStream = "application/octet-stream";
inline constexpr std::string_view kApplicationJson = "application/json";

}  // namespace ov::cloud_messages::vocab
