// report_consent.hpp — the notices a user agrees to and the consent every report carries.
//
// Before any optional error report leaves the machine the user has agreed to
// a disclosure text (a notice) shown by the web interface: once for standing
// automatic reports, or once per report sent by hand. A notice is named by
// its revision and by the SHA-256 of its text; a revision never changes once
// published, and consents given under an older revision stay valid under it.
// Only revisions 1 and 2 are accepted.
//
// A consent object accompanies every stored and sent report:
//   {"notice_revision", "notice_sha256", "mode", "affirmed_at", "occurrence_id"}
// plus, optionally, "alert_notice": {"notice_revision", "notice_sha256",
// "presented_at"}, the proof that the alert-context information notice was
// shown. `valid_diagnostic_consent` checks one against its report and the
// current time; it never fails and answers false for anything malformed.
//
// The digest values are those of the notice texts the web interface
// presents; they must stay equal to what the interface and the account
// service use. Pure constants and functions, callable from any thread.
#pragma once

#include <string_view>

#include "core/json_text.hpp"

namespace tessary::diagnostics {

struct NoticeDigests {
  std::string_view automatic;
  std::string_view manual;
};

inline constexpr std::string_view PRIVACY_REVISION = "2026-10-08-opt-in-v1";
inline constexpr NoticeDigests NOTICE_DIGESTS{
    "d5f4a7efea87ea281a3724604c19505eaf652b0ea42f5817850f77bc0ab80f37",
    "903e371c5bf90835fddab8ae76978284df5b4c8f0cedc9c355210513a9c935c6",
};
inline constexpr std::string_view NOTICE_REVISION_V2 = "2026-10-17-alert-context-v2";
inline constexpr NoticeDigests NOTICE_DIGESTS_V2{
    "a485e0e943748d4a7f953e599b256b27e3b4c6c03f7aab891aa66a751a2950b5",
    "487bbb8ece578a2d118e7eb0cb2debd8a60c3f45a39578ac263d726e2fac6f8c",
};
inline constexpr std::string_view ALERT_NOTICE_REVISION = "2026-10-17-alert-context-info-v1";
inline constexpr std::string_view ALERT_NOTICE_DIGEST =
    "64f08035e5b5ab499f68d850b0a8d9d045303cdb84d32c63d7153cc49c015bb0";

// How far in the future a consent's times may lie (clock skew between the
// interface and the service), and how old an occurrence may be.
inline constexpr double CONSENT_CLOCK_SKEW_SECONDS = 300.0;
inline constexpr double CONSENT_MAX_AGE_SECONDS = 604'800.0;

// True for revision 1 or 2.
bool is_accepted_notice_revision(std::string_view revision) noexcept;

// The digest of a revision's notice for a mode ("automatic" when `manual` is
// false); empty for an unaccepted revision.
std::string_view notice_digest(std::string_view revision, bool manual) noexcept;

// Whether `consent` validly accompanies `report` at `now` (epoch seconds);
// `manual` selects the mode the consent must have.
bool valid_diagnostic_consent(const core::Json& consent, const core::Json& report, bool manual, double now) noexcept;

}  // namespace tessary::diagnostics
