#pragma once
// The Content-Disposition value of an attachment, safe for any file name.

#include <string>
#include <string_view>

namespace hq::web {

// `attachment; filename="…"` with control characters dropped and `"` and `\`
// escaped; a name that is not plain ASCII also gets the RFC 6266 form
// `filename*=UTF-8''…` (percent-encoded; bytes that are not UTF-8 as
// U+FFFD), and its plain form keeps only the printable ASCII characters
// ("download" when none are left).
std::string attachment_disposition(std::string_view file_name);

}  // namespace hq::web
