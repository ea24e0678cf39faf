// The shared text, time and file helpers of the daemon in one include: truncate_text,
// first_non_empty_line, redact_secret_like_text, now_unix_seconds,
// utc_iso_from_unix_seconds, parse_iso_to_unix, set_private_permissions (ov_common) and
// write_text_file, sync_path_owner_with_root (daemon).
#pragma once

#include "common/permissions.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "daemon/core/file_helpers.hpp"
