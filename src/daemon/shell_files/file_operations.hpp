// One claimed file operation carried out: "list_dir", "download_file", "write_file",
// "create_file", "upload_file", "delete_path" or "create_directory", in the mode and on the
// path that the claim names, always ending in a completion record (a failure too).
//
// Every path goes through the checks of file_roots.hpp first and is then acted on through
// descriptors opened beneath its root, never reopened by name. Contents move as base64 of
// at most 52,428,800 bytes each way, held in memory whole; each stage (bytes, base64,
// record, value) is dropped as soon as the next exists. Nothing is logged; the first failed
// step ends the operation and nothing done before it is undone. Synchronous.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/cloud_messages/bridge_claims.hpp"
#include "daemon/cloud_messages/file_completion.hpp"
#include "daemon/cloud_messages/file_results.hpp"
#include "daemon/core/error.hpp"
#include "daemon/shell_files/file_roots.hpp"

namespace ov::shell_files {

inline constexpr std::uint64_t kDeviceFileTransferLimit = 52428800;
// The longest base64 text that can hold the limit: 4 * ceil(limit / 3).
inline constexpr std::uint64_t kDeviceFileMaxBase64Length = 4 * ((kDeviceFileTransferLimit + 2) / 3);
inline constexpr std::size_t kDeviceFileListingCap = 512;

// Never fails: "succeeded" with the label, the claim's raw mode and path and the result as a
// generic value; or "failed" with "Ostrel file operation failed: {error}" and no result.
cloud_messages::CompleteDeviceFileOperationRequest complete_claimed_file_operation(
    cloud_messages::ClaimDeviceFileOperationResponse claim,
    const std::filesystem::path& home = std::filesystem::path(kOstrelHomePath));

// At most 512 entries as the folder yields them ("." and ".." skipped), each by its own
// status; folders first, then by lower-cased name byte by byte, stable.
DResult<cloud_messages::DeviceFileListResponse> list_device_file_directory(
    std::string_view mode, std::string_view path,
    const std::filesystem::path& home = std::filesystem::path(kOstrelHomePath));

// A regular file of at most the transfer limit, read whole and encoded.
DResult<cloud_messages::DeviceFileDownloadResponse> download_device_file(
    std::string_view mode, std::string_view path,
    const std::filesystem::path& home = std::filesystem::path(kOstrelHomePath));

// Absent: "file content is required". The text is trimmed; longer than the limit's base64
// it fails with the limit text before decoding; strict base64 ("invalid base64 file
// content: {}"); more than the limit decoded fails with the limit text. The text is freed
// on return.
DResult<std::string> decode_device_file_contents(std::optional<std::string> contents_base64);

}  // namespace ov::shell_files
