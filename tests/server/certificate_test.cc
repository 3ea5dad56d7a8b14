/*
 * Tests the intake of public certificates: a JSON object of texts is read into a set, the max-age
 * of a Cache-Control header is parsed, and a URL rule lets http reach only loopback hosts.
 * googlePublicKeys is driven against a LoopbackHttpServer that answers with canned bodies,
 * statuses and redirects. The cached source is tested with a hand-moved clock: it serves a set
 * until its max-age, then serves the old set while one refresh runs behind, keeps a failure for
 * ten seconds, and lets concurrent callers on a cold cache share one fetch.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "model/json_text.h"
#include "server/auth/certificate_fetch.h"
#include "server/auth/certificate_source.h"
#include "server/web_token_fixtures.h"

namespace quelto::server {
namespace {

using std::chrono::seconds;
using testing::CannedAnswer;
using testing::LoopbackHttpServer;

// In k1 each backslash-n pair becomes a line feed; in k2 the quote characters are dropped; k3
// holds two backslashes then n, and only the second backslash with the n becomes a line feed,
// leaving one backslash.
TEST(CertificateDocument, ReadsTextsAndRepairsEscapedLineBreaks) {
  // The member values hold backslash-n pairs and quote characters inside the
  // JSON strings, as some publishers write them.
  Result<CertificateSet> set = parseCertificateDocument(
      R"({"k1":"-----BEGIN CERTIFICATE-----\\nQUJD\\n-----END CERTIFICATE-----\\n",)"
      R"("k2":"\"quoted\"\nline","k3":"back\\\\nslash"})");
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ(set->at("k1"), "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(set->at("k2"), "quoted\nline");
  EXPECT_EQ(set->at("k3"), "back\\\nslash");
  EXPECT_EQ(set->size(), 3u);
}

// JSON that does not parse gives the parser's own message unchanged; valid JSON of the wrong shape
// gives its own message, naming the first member, here k2, that is not a text.
TEST(CertificateDocument, RefusesWhatIsNotAnObjectOfTexts) {
  struct Case {
    const char* body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", json::ParseDocument("").error().message()},
      {"{\"k\":", json::ParseDocument("{\"k\":").error().message()},
      {"<html>", json::ParseDocument("<html>").error().message()},
      {"[\"pem\"]", "json: certificate document is not an object of texts"},
      {"{\"k1\":\"pem\",\"k2\":7}", "json: certificate \"k2\" is not a text"},
      {"{\"k\":null}", "json: certificate \"k\" is not a text"},
  };
  for (const Case& c : cases) {
    Result<CertificateSet> set = parseCertificateDocument(c.body);
    ASSERT_FALSE(set.ok()) << c.body;
    EXPECT_EQ(set.error().message(), c.text) << c.body;
  }
}

// The name is matched in any case, with blanks around "=", a quoted number and no blank after a
// comma; missing, zero, empty, negative or suffixed values and s-maxage give nothing, and a number
// too large is capped at 2147483648 seconds.
TEST(CertificateDocument, MaxAgeOfCacheControl) {
  struct Case {
    const char* header;
    std::optional<long long> seconds;
  };
  const std::vector<Case> cases = {
      {"public, max-age=19133, must-revalidate, no-transform", 19133},
      {"max-age=60", 60},
      {"MAX-AGE = 60", 60},
      {"max-age=\"60\"", 60},
      {"private,max-age=5", 5},
      {"", std::nullopt},
      {"no-cache", std::nullopt},
      {"s-maxage=60", std::nullopt},
      {"max-age=0", std::nullopt},
      {"max-age=", std::nullopt},
      {"max-age=-5", std::nullopt},
      {"max-age=5s", std::nullopt},
      {"max-age=99999999999999999999999", 2147483648LL},
  };
  for (const Case& c : cases) {
    std::optional<seconds> got = cacheMaxAge(c.header);
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.header;
    if (got) {
      EXPECT_EQ(got->count(), *c.seconds) << c.header;
    }
  }
}

TEST(CertificateUrl, HttpOnlyForLoopbackHosts) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://www.googleapis.com/robot/v1/metadata/x509/x", true},
      {"http://127.0.0.1:8080/certs", true},
      {"http://127.200.3.4/certs", true},
      {"http://localhost:9/certs", true},
      {"http://LOCALHOST/certs", true},
      {"http://[::1]:9/certs", true},
      {"http://www.googleapis.com/certs", false},
      {"http://10.0.0.1/certs", false},
      {"http://128.0.0.1/certs", false},
      {"http://127.0.0.1.example.com/certs", false},
      {"http://[::2]/certs", false},
      {"http://[::ffff:10.0.0.1]/certs", false},
      {"ftp://127.0.0.1/certs", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    Status status = checkCertificateUrl(c.url);
    EXPECT_EQ(status.ok(), c.allowed) << c.url << ": " << status.message();
  }
  EXPECT_EQ(checkCertificateUrl("http://example.com/c").message(),
            "certificate URL \"http://example.com/c\" refused: http is allowed only for loopback "
            "hosts (127.0.0.0/8, ::1, localhost); use https");
}

// A canned answer with status 200 unless told otherwise, and with a Cache-Control header only when
// one is given.
CannedAnswer document(std::string body, std::optional<std::string> cache_control = std::nullopt,
                    int status = 200) {
  CannedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  if (cache_control) answer.headers.emplace_back("Cache-Control", *cache_control);
  return answer;
}

// The locations used below are paths on the same server, except /away.
CannedAnswer redirectTo(const std::string& location) {
  CannedAnswer answer;
  answer.status = 302;
  answer.headers.emplace_back("Location", location);
  return answer;
}

TEST(GooglePublicKeys, FetchesFollowsRedirectsAndIgnoresTheStatus) {
  LoopbackHttpServer server([](const std::string& target) {
    if (target == "/certs") return document(R"({"kid":"a\\nb"})", "public, max-age=300");
    if (target == "/teapot") return document(R"({"kid":"pem"})", std::nullopt, 418);
    if (target.rfind("/hop/", 0) == 0) {
      // The number after the five characters of "/hop/" counts the redirects still to come: /hop/4
      // goes to /hop/3, 2, 1 and 0, and then to /certs, which is five redirects in all.
      int left = std::stoi(target.substr(5));
      return left == 0 ? redirectTo("/certs") : redirectTo("/hop/" + std::to_string(left - 1));
    }
    if (target == "/away") return redirectTo("http://certs.example.com/x");
    return document("not found", std::nullopt, 404);
  });

  Result<CertificateDocument> fetched = googlePublicKeys(server.Url("/certs"));
  ASSERT_TRUE(fetched.ok()) << fetched.error().message();
  EXPECT_EQ(fetched->certificates.at("kid"), "a\nb");
  ASSERT_TRUE(fetched->max_age.has_value());
  EXPECT_EQ(fetched->max_age->count(), 300);

  // A 418 status is not an error: its body is read as usual, and with no Cache-Control header
  // there is no max-age.
  Result<CertificateDocument> teapot = googlePublicKeys(server.Url("/teapot"));
  ASSERT_TRUE(teapot.ok()) << teapot.error().message();
  EXPECT_FALSE(teapot->max_age.has_value());

  // Five redirects are followed, a sixth is not.
  Result<CertificateDocument> five = googlePublicKeys(server.Url("/hop/4"));
  ASSERT_TRUE(five.ok()) << five.error().message();
  EXPECT_EQ(five->certificates.at("kid"), "a\nb");
  Result<CertificateDocument> six = googlePublicKeys(server.Url("/hop/5"));
  ASSERT_FALSE(six.ok());
  // From /hop/5 the sixth redirect would lead to /certs, and the message names that URL, which is
  // never requested.
  EXPECT_EQ(six.error().message(),
            "Get \"" + server.Url("/certs") + "\": stopped after 5 redirects");

  // A redirect is held to the same address rule as the first request.
  Result<CertificateDocument> away = googlePublicKeys(server.Url("/away"));
  ASSERT_FALSE(away.ok());
  EXPECT_NE(away.error().message().find("refused: http is allowed only for loopback"),
            std::string::npos)
      << away.error().message();

  Result<CertificateDocument> missing = googlePublicKeys(server.Url("/missing"));
  ASSERT_FALSE(missing.ok());
  // The 404 body is read as JSON too, so the failure is the parser's message for "not found".
  EXPECT_EQ(missing.error().message(), json::ParseDocument("not found").error().message());
}

TEST(GooglePublicKeys, FailuresNameTheAddress) {
  // The port of a server destroyed at the end of the block, which the test expects no request to
  // reach.
  int closed_port;
  {
    LoopbackHttpServer server([](const std::string&) { return CannedAnswer{}; });
    closed_port = server.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/certs";
  Result<CertificateDocument> fetched = googlePublicKeys(url);
  ASSERT_FALSE(fetched.ok());
  // rfind from position 0 checks that the message starts with the Get prefix naming the URL.
  EXPECT_EQ(fetched.error().message().rfind("Get \"" + url + "\": ", 0), 0u)
      << fetched.error().message();

  // A host that is not loopback is refused over http by the address rule.
  Result<CertificateDocument> refused = googlePublicKeys("http://certs.example.com/x");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("use https"), std::string::npos);
}

// A clock that tests move by hand.
struct ManualClock {
  // Starts at the clock's zero; Get's function reads now through this, so the clock must outlive
  // every source given that function.
  std::chrono::steady_clock::time_point now{};
  SteadyClock Get() {
    return [this] { return now; };
  }
};

// Polls `done` every 10 ms for at most 5 s.
bool Eventually(const std::function<bool()>& done) {
  // 500 polls 10 ms apart make the 5 s, followed by one last check.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(CachedCertificateSource, KeepsTheSetForItsMaxAgeThenRefreshesBehind) {
  // Atomic because the server thread reads it while it answers.
  std::atomic<int> max_age{60};
  LoopbackHttpServer server([&](const std::string&) {
    return document(R"({"kid":"pem"})", "max-age=" + std::to_string(max_age.load()));
  });
  ManualClock clock;
  auto source =
      NewCachedCertificateSource([&] { return googlePublicKeys(server.Url("/c")); }, clock.Get());
  auto first = source->Certificates();
  ASSERT_TRUE(first.ok()) << first.error().message();
  // At 59 s the set is within its 60 s max-age: the same shared set is returned and no second
  // request is made.
  clock.now += seconds(59);
  auto second = source->Certificates();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(server.requests(), 1);

  // Past its max-age the set is still served, while the next one is fetched.
  clock.now += seconds(1);
  auto stale = source->Certificates();
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(stale->get(), first->get());
  // First the refresh must reach the server, then a later call must return the new set; max-age
  // stays 60 s, so no third request follows.
  ASSERT_TRUE(Eventually([&] { return server.requests() == 2; }));
  ASSERT_TRUE(Eventually([&] {
    auto now = source->Certificates();
    return now.ok() && now->get() != first->get();
  }));
  EXPECT_EQ(server.requests(), 2);
}

TEST(CachedCertificateSource, ASlowRefreshNeverHoldsCallersBack) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> answered{0};
  LoopbackHttpServer server([&](const std::string&) {
    // fetch_add returns the count before it, so only the first request is answered at once, and
    // every later one waits up to 5 s for release.
    if (answered.fetch_add(1) > 0) released.wait_for(seconds(5));  // the refresh hangs
    return document(R"({"kid":"pem"})", "max-age=60");
  });
  ManualClock clock;
  auto source =
      NewCachedCertificateSource([&] { return googlePublicKeys(server.Url("/c")); }, clock.Get());
  auto first = source->Certificates();
  ASSERT_TRUE(first.ok());
  // 120 s is past the 60 s max-age, so the next call starts a refresh.
  clock.now += seconds(120);
  // Each caller gets the previous set while the one refresh hangs.
  for (int i = 0; i < 20; ++i) {
    auto served = source->Certificates();
    ASSERT_TRUE(served.ok());
    EXPECT_EQ(served->get(), first->get());
  }
  ASSERT_TRUE(Eventually([&] { return server.requests() == 2; }));
  release.set_value();
  ASSERT_TRUE(Eventually([&] {
    auto now = source->Certificates();
    return now.ok() && now->get() != first->get();
  }));
  EXPECT_EQ(server.requests(), 2);
}

// Without a set, one caller per interval fetches on its own thread; the
// others' fetches run on the source's thread.
TEST(CachedCertificateSource, AWorkerFetchesAtMostOncePerInterval) {
  std::mutex mu;
  std::vector<std::thread::id> fetched_on;
  ManualClock clock;
  auto source = NewCachedCertificateSource(
      [&]() -> Result<CertificateDocument> {
        std::lock_guard lock(mu);
        fetched_on.push_back(std::this_thread::get_id());
        // max-age is empty, so each of the six calls fetches again.
        return CertificateDocument{{{"kid", "pem"}}, std::nullopt};  // never kept
      },
      clock.Get());
  const std::thread::id caller = std::this_thread::get_id();
  // At 0 and 60 s the fetch runs on the calling thread; at 1, 30, 59 and 61 s it runs on another
  // thread, yet every call still succeeds.
  for (int second : {0, 1, 30, 59, 60, 61}) {
    clock.now = std::chrono::steady_clock::time_point{} + seconds(second);
    ASSERT_TRUE(source->Certificates().ok()) << second;
  }
  // Locked again because fetches at other times ran on another thread.
  std::lock_guard lock(mu);
  ASSERT_EQ(fetched_on.size(), 6u);
  const bool on_caller[] = {true, false, false, false, true, false};
  for (std::size_t i = 0; i < fetched_on.size(); ++i) {
    EXPECT_EQ(fetched_on[i] == caller, on_caller[i]) << i;
  }
}

TEST(CachedCertificateSource, WithoutMaxAgeFetchesEveryTime) {
  LoopbackHttpServer server([](const std::string&) { return document(R"({"kid":"pem"})"); });
  // Built from a URL alone; the answer has no Cache-Control, so nothing is kept and each of the
  // three calls makes a request.
  auto source = NewCachedCertificateSource(server.Url("/c"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(source->Certificates().ok());
  EXPECT_EQ(server.requests(), 3);
}

TEST(CachedCertificateSource, FailuresAreKeptBriefly) {
  std::atomic<bool> broken{true};
  LoopbackHttpServer server([&](const std::string&) {
    // "{" does not parse, so the first fetch fails even though its header names a max-age of 600.
    return broken ? document("{", "max-age=600") : document(R"({"kid":"pem"})", "max-age=600");
  });
  ManualClock clock;
  auto source =
      NewCachedCertificateSource([&] { return googlePublicKeys(server.Url("/c")); }, clock.Get());
  auto failed = source->Certificates();
  ASSERT_FALSE(failed.ok());
  broken = false;
  // At 9 s the stored failure is returned unchanged without a new request; at 10 s it is dropped
  // and the next call fetches.
  clock.now += seconds(9);
  auto held = source->Certificates();
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().message(), failed.error().message());
  EXPECT_EQ(server.requests(), 1);
  clock.now += seconds(1);
  auto fetched = source->Certificates();
  ASSERT_TRUE(fetched.ok()) << fetched.error().message();
  EXPECT_EQ((*fetched)->at("kid"), "pem");
  // The successful set, with a max-age of 600 s, is kept, so this call adds no request.
  ASSERT_TRUE(source->Certificates().ok());
  EXPECT_EQ(server.requests(), 2);
}

// Many callers on a cold cache: the server holds its answer until all of
// them have had the chance to ask, and still sees one fetch.
void expectOneSharedFetch(const std::string& body, bool want_ok) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_request;
  std::once_flag first_once;
  LoopbackHttpServer server([&](const std::string&) {
    // call_once makes only the first request set the promise, since a second set_value would
    // throw.
    std::call_once(first_once, [&] { first_request.set_value(); });
    released.wait();
    return document(body, "max-age=600");
  });
  auto source = NewCachedCertificateSource(server.Url("/c"));

  constexpr int kCallers = 16;
  // Each thread writes only its own slot, so no lock is needed, and join makes every slot readable
  // afterwards.
  std::vector<std::optional<Result<std::shared_ptr<const CertificateSet>>>> results(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { results[i].emplace(source->Certificates()); });
  }
  first_request.get_future().wait();
  // A pause that gives the other callers time to ask; it does not guarantee that each of them has
  // asked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the others arrive
  release.set_value();
  for (std::thread& t : callers) t.join();

  EXPECT_EQ(server.requests(), 1);
  for (const auto& result : results) {
    ASSERT_EQ(result->ok(), want_ok);
    if (want_ok) {
      // A shared success is one set: every caller holds the same pointer.
      EXPECT_EQ(result->value().get(), results[0]->value().get());
    } else {
      EXPECT_EQ(result->error().message(), results[0]->error().message());
    }
  }
}

TEST(CachedCertificateSource, ConcurrentCallersShareOneFetch) {
  expectOneSharedFetch(R"({"kid":"pem"})", true);
}

TEST(CachedCertificateSource, ConcurrentCallersShareOneFailure) {
  // "[]" parses as JSON but is not an object, so every caller gets the same refusal.
  expectOneSharedFetch("[]", false);
}

}  // namespace
}  // namespace quelto::server
