/*
 * Fetches one config set from the service and, when fallback is switched on by flag or by profile,
 * keeps each decoded set as an offline copy and serves that copy when the fetch does not reach the
 * service. FetchConfigSet drives the flow. It parses the age limit, resolves the target and
 * settles the fallback switch through FallbackOf, then sends the signed request. On a transport
 * failure or a 502, 503 or 504 answer it hands over to OfflineCopy, which loads, dates and vets
 * the stored copy. A 401, 403 or 404 answer drops the stored copy, and a decoded success stores a
 * fresh one stamped with the current time.
 */
#include "cli/config_set_fetch.h"

#include <chrono>
#include <optional>
#include <string>

#include "cli/duration_text.h"
#include "cli/fallback_cache.h"
#include "cli/service_call.h"
#include "cli/terminal_text.h"

namespace quelto::cli {
namespace {

constexpr std::string_view kDefaultMaxAge = "24h";
// A copy dated later than this is from a clock that was wrong; its age
// cannot be told.
constexpr std::int64_t kClockSlackSeconds = 300;

// Whether the offline copy is in play, and its age limit both as typed (for warnings) and in
// seconds (for the comparison). FallbackOf fills only on; FetchConfigSet fills the rest.
struct FallbackSetting {
  bool on = false;
  std::string max_age_text;
  std::int64_t max_age = 0;  // seconds
};

Result<FallbackSetting> FallbackOf(const Context& c, const ServiceTarget& target) {
  FallbackSetting setting;
  setting.on = c.Bool("fallback");
  // The flag can only switch fallback on. The profile is read only when the flag is absent, so a
  // profile's false never overrides --fallback.
  if (!setting.on && !target.profile_fallback.empty()) {
    std::optional<bool> on = ReadProfileSwitch(target.profile_fallback);
    if (!on) {
      return Error("invalid fallback " + QuotedForTerminal(target.profile_fallback) +
                   " of profile " + QuotedForTerminal(target.profile_name) +
                   ": expected true or false");
    }
    setting.on = *on;
  }
  // A max age given with fallback off would have no effect, so it is refused. The check comes
  // after the profile is read because the profile alone can switch fallback on.
  if (c.Has("fallback-max-age") && !setting.on) {
    return UsageError("--fallback-max-age needs --fallback (or \"fallback: true\" in the profile)");
  }
  return setting;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// With no newline, find gives npos and the whole text is kept.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The offline copy in place of a fetch that did not reach the service, or
// nullopt (after a warning saying why) when there is none fit to use.
std::optional<ConfigMap> OfflineCopy(const std::string& dir, const CacheBinding& binding,
                                     const ServiceTarget& target, const FallbackSetting& setting,
                                     const std::string& unreachable, const Context& c) {
  const std::string copy = "the offline copy of " + QuotedForTerminal(binding.name);
  Result<std::optional<CachedSet>> loaded = LoadCachedSet(dir, binding, target.credentials.secret);
  if (!loaded.ok()) {
    Warn(c.console(), "ignoring " + copy + ": " + EscapeControls(loaded.error().message()));
    return std::nullopt;
  }
  if (!loaded->has_value()) {
    Warn(c.console(), "no offline copy of " + QuotedForTerminal(binding.name) + " to fall back on");
    return std::nullopt;
  }
  // Age in seconds from the copy's stored fetch time. A clock that was slightly fast when the copy
  // was stored gives a small negative age.
  const std::int64_t age = Now() - (*loaded)->fetched_at;
  // Example: a copy stamped 200 s ahead gives age -200 and is still used. One stamped 400 s ahead
  // gives -400 and is refused, since -400 < -300.
  if (age < -kClockSlackSeconds) {
    Warn(c.console(), "ignoring " + copy + ": it is dated in the future");
    return std::nullopt;
  }
  // Example: with max_age 86400, a copy 90000 s old is refused here and the caller returns the
  // fetch's own error.
  if (age > setting.max_age) {
    Warn(c.console(), "ignoring " + copy + ": it is " + FormatAge(age) +
                          " old, older than --fallback-max-age " + setting.max_age_text);
    return std::nullopt;
  }
  Warn(c.console(), "using " + copy + " fetched " + FormatAge(age) + " ago: " + unreachable);
  return std::move((*loaded)->set);
}

}  // namespace

std::vector<Flag> FallbackFlags() {
  return {Flag{"fallback", "", false,
               "when the service cannot be reached, use the copy kept at the last fetch "
               "(also \"fallback: true\" in the profile)"},
          Flag{"fallback-max-age", "", true,
               "how old that copy may be: 90s, 15m, 24h, 7d, 1d12h (default 24h)"}};
}

Result<ConfigMap> FetchConfigSet(const ServiceSettings& settings, const Context& c,
                                 std::string_view name) {
  FallbackSetting setting;
  setting.max_age_text =
      c.Has("fallback-max-age") ? c.String("fallback-max-age") : std::string(kDefaultMaxAge);
  // Parsed even when fallback is off, and before the target is resolved or anything is sent, so a
  // bad value fails first.
  Result<std::chrono::seconds> max_age = ParseDuration(setting.max_age_text, "--fallback-max-age");
  if (!max_age.ok()) return max_age.error();

  // Credentials from a profile are used even with an empty field; the
  // service then refuses the request and says why.
  Result<ServiceTarget> target = TargetOf(settings, c);
  if (!target.ok()) return target.error();
  Result<FallbackSetting> chosen = FallbackOf(c, *target);
  if (!chosen.ok()) return chosen.error();
  setting.on = chosen->on;
  setting.max_age = max_age->count();
  Result<HttpRequest> request = NewEnvRequest(target->base_url, name);
  if (!request.ok()) return request.error();

  const std::string cache_dir = settings.sources.default_path + "/cache";
  // The binding carries service address, API key and set name to each of LoadCachedSet,
  // DropCachedSet and StoreCachedSet.
  const CacheBinding binding{target->base_url, target->credentials.api_key, std::string(name)};
  Result<ServiceReply> reply = sendSigned(*request, target->credentials, "", target->limits);
  std::optional<Error> failure;
  std::string unreachable;  // why, for the fallback's warning
  if (!reply.ok()) {
    failure = reply.error();
    unreachable = FirstLine(reply.error().message());
  } else if (reply->code == 502 || reply->code == 503 || reply->code == 504) {
    failure = replyBody(*reply, request->url).error();
    unreachable = "the service answered " + EscapeControls(reply->status);
  }
  if (failure) {
    // Without fallback, or when no copy is fit, the caller sees the same error the fetch itself
    // produced.
    if (!setting.on) return *failure;
    std::optional<ConfigMap> copy =
        OfflineCopy(cache_dir, binding, *target, setting, unreachable, c);
    if (!copy) return *failure;
    return std::move(*copy);
  }

  // These answers drop the copy whether or not fallback is on, before the body is checked. A
  // failed drop only warns, and the answer's own error still follows from replyBody.
  if (reply->code == 401 || reply->code == 403 || reply->code == 404) {
    if (Status dropped = DropCachedSet(cache_dir, binding); !dropped.ok()) {
      Warn(c.console(), "the offline copy stays: " + EscapeControls(dropped.message()));
    }
  }
  Result<std::string> body = replyBody(*reply, request->url);
  if (!body.ok()) return body.error();
  ConfigMap cfg;
  Status decoded = DecodeConfigMap(*body, cfg, /*first_value_only=*/true);
  if (!decoded.ok()) return Error(EscapeControls(decoded.message()));
  // Only a fully decoded set is stored, stamped with Now() so that OfflineCopy can later date it.
  // A failed store only warns, and the fetched set is still returned.
  if (setting.on) {
    Status kept = StoreCachedSet(cache_dir, binding, target->credentials.secret, cfg, Now());
    if (!kept.ok()) {
      Warn(c.console(), "no offline copy kept: " + EscapeControls(kept.message()));
    }
  }
  return cfg;
}

}  // namespace quelto::cli
