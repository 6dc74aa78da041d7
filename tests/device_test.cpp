// The pairing target's client: failure texts, reply records, queries, device
// commands, the capability check and the doctor checks, against loopback
// stand-ins for the phone and the account service.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "config.h"
#include "config_runtime.h"
#include "device.h"
#include "errors.h"
#include "platform/json.h"
#include "support/fake_engine.h"
#include "support/raw_peer.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "transcribe/engine.h"

using namespace quillfen;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using device::DeviceClient;
using device::TargetKind;
using test::RawPeer;
using test::StandIn;

namespace {

// The chain of what `f` throws; {"<no error>"} when it returns.
template <class F>
std::vector<std::string> chain_of(F&& f) {
  // Only Error and what derives from it is caught, PhoneUnreachable included. Any other exception
  // escapes to gtest and fails the test, so a wrong exception type cannot pass as a chain.
  try {
    f();
  } catch (const Error& e) {
    return e.chain();
  }
  // A one-entry chain keeps the return type and fails readably: an expected size of 2 or 3 does
  // not match, and a printed comparison shows the placeholder.
  return {"<no error>"};
}

// The what() of any standard exception, so it also serves callers that do not need the separate
// links chain_of returns.
template <class F>
std::string text_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// True only when a PhoneUnreachable escapes `f`. A normal return and any other exception both give
// false, so the callers pair EXPECT_FALSE on this with chain_of to prove that an error was thrown.
// Such a pair runs `f` twice.
template <class F>
bool unreachable(F&& f) {
  try {
    f();
  } catch (PhoneUnreachable&) {
    return true;
  } catch (...) {
  }
  return false;
}

// The returned string is built before `gone` is destroyed, so the caller gets a well-formed
// loopback address whose server has already been torn down. Connecting to it fails at once instead
// of waiting for a time-out.
std::string closed_url() {
  StandIn gone;
  gone.start();
  return gone.url();
}

// Fills a whole reply in one call. JSON is the default type, so the handlers name a type only for
// other bodies.
void answer(httplib::Response& res, int status, const std::string& body, const char* type = "application/json") {
  res.status = status;
  res.set_content(body, type);
}

// Keeps a server handler waiting until the test lets it go. The flag is atomic because the handler
// and the test body run on different threads.
struct Hold {
  std::atomic<bool> released{false};
  void wait() const {
    // The 10 s limit ends the wait even if the test never sets `released`, so a test that stops
    // early cannot leave the handler blocked for good.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!released && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  }
};

}  // namespace

// ===========================================================================
// Failure texts

TEST(DeviceFailures, StatusText) {
  // A code without a known reason phrase keeps its number and gets a fixed placeholder. That holds
  // inside the 2xx range (299), above the known codes (599) and for 0.
  const std::pair<int, const char*> cases[] = {
      {404, "404 Not Found"},   {403, "403 Forbidden"}, {500, "500 Internal Server Error"},
      {200, "200 OK"},          {418, "418 I'm a teapot"}, {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"}, {0, "0 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(device::status_text(status), text);
}

TEST(DeviceFailures, ScopeErrorAndExcerpt) {
  // The code must equal `insufficient_scope` exactly and sit in an `error` object. Once it does, a
  // missing or non-string message falls back to "a required scope". A different case, a string
  // under `error`, an array, plain text and an empty body all give nullopt, which leaves the
  // caller to use its general status text.
  const std::pair<const char*, std::optional<std::string>> scopes[] = {
      {R"({"error":{"code":"insufficient_scope","message":"needs derive"}})",
       "this token lacks a required scope — needs derive"},
      {R"({"error":{"code":"insufficient_scope"}})", "this token lacks a required scope — a required scope"},
      {R"({"error":{"code":"insufficient_scope","message":7}})", "this token lacks a required scope — a required scope"},
      {R"({"error":{"code":"Insufficient_scope","message":"x"}})", std::nullopt},
      {R"({"error":"insufficient_scope"})", std::nullopt},
      {R"([1])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, want] : scopes) EXPECT_EQ(device::scope_error(body), want) << body;

  // Trimming covers Unicode white space as well as ASCII: U+3000 in front and U+00A0 behind both
  // go.
  EXPECT_EQ(device::body_excerpt("  oops \n"), "oops");
  EXPECT_EQ(device::body_excerpt("\u3000 wide \u00a0"), "wide");
  EXPECT_EQ(device::body_excerpt(""), "");
  // The limit is 200 bytes, and the ellipsis appears only when something was cut: 200 bytes come
  // back unchanged, 201 become 200 plus the mark.
  EXPECT_EQ(device::body_excerpt(std::string(200, 'x')), std::string(200, 'x'));
  EXPECT_EQ(device::body_excerpt(std::string(201, 'x')), std::string(200, 'x') + "…");
  // The 200th byte falls inside "é": the excerpt ends before it.
  EXPECT_EQ(device::body_excerpt(std::string(199, 'x') + "é" + "tail"), std::string(199, 'x') + "…");
}

TEST(DeviceFailures, PathSegments) {
  // Letters, digits and `-._~` pass through. Everything else is escaped byte by byte, so the two
  // UTF-8 bytes of "é" become %C3%A9 and a slash becomes %2F instead of starting a new segment.
  EXPECT_EQ(device::encode_path_segment("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(device::encode_path_segment("Az09-._~"), "Az09-._~");
  EXPECT_EQ(device::encode_path_segment("?#%é"), "%3F%23%25%C3%A9");
  EXPECT_EQ(device::encode_path_segment(""), "");
  // Escaping cannot help these three: an empty id leaves no segment at all, and `.` and `..` are
  // path navigation made only of unreserved characters. They are refused with the id shown as a
  // JSON string, so the empty one is visible as "".
  for (const char* id : {"", ".", ".."}) {
    EXPECT_EQ(text_of([&] { device::id_path_segment(id); }),
              "the id " + json::dump(nlohmann::json(id)) + " cannot be sent as a path segment");
  }
  // Three dots have no special meaning in a path, so this is an ordinary id.
  EXPECT_EQ(device::id_path_segment("..."), "...");
}

TEST(DeviceFailures, SuccessRangeIs200To299) {
  // The values on both sides of each limit: 199 and 300 must throw, 200 and 299 must return the
  // body.
  const std::pair<int, bool> cases[] = {{199, false}, {200, true}, {299, true}, {300, false}};
  for (const auto& [status, ok] : cases) {
    SCOPED_TRACE(status);
    // success_text returns the body or throws, and text_of turns both outcomes into one string to
    // compare. The second argument is the label that begins the error.
    const std::string text = text_of([&] { device::success_text(device::Reply{status, "b"}, "GET /x"); });
    if (ok) {
      EXPECT_EQ(text, "<no error>");
    } else {
      EXPECT_EQ(text, "GET /x → " + device::status_text(status) + ": b");
    }
  }
  // Ill-formed bytes reach the caller replaced.
  EXPECT_EQ(device::success_text(device::Reply{200, "a\xff"}, "GET /x"), "a\xef\xbf\xbd");
}

TEST(DeviceClientGet, TransportFailures) {
  // Nothing listening: label, marker, the client's connect error.
  const auto phone = DeviceClient::phone(closed_url(), "tok");
  auto chain = chain_of([&] { phone.devices(); });
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "GET /v1/devices");
  EXPECT_EQ(chain[1], "the phone did not answer");
  // Only the start is compared, because the port differs from run to run.
  EXPECT_EQ(chain[2].rfind("Failed to connect to 127.0.0.1 port ", 0), 0u) << chain[2];
  // The marker is found under more context.
  try {
    // Catching PhoneUnreachable below proves that with_context keeps the exception's type while
    // adding its line. Without that, code further out could not tell an unreachable phone from
    // other failures.
    with_context("delivering e1", [&] { return with_context("pass", [&] { return phone.devices(); }); });
    FAIL() << "no error";
  } catch (PhoneUnreachable& e) {
    EXPECT_EQ(e.top(), "delivering e1");
    // The two added contexts plus the label, the marker and the connect error: 2 + 3 = 5.
    EXPECT_EQ(e.chain().size(), 5u);
  }

  // Requests that cannot be built are labelled, unsent, and not unreachable.
  StandIn peer;
  // Answers any GET with success, so a request sent by mistake would be recorded here and would
  // not fail by itself.
  peer.get("/.*", [](const httplib::Request&, httplib::Response& res) { answer(res, 200, "{}"); });
  peer.start();
  // Stripping the trailing slashes from `///` leaves an empty base, so there is no host to send
  // to.
  const auto slashes = DeviceClient::account("///", "tok");
  EXPECT_EQ(slashes.base_url(), "");
  EXPECT_FALSE(unreachable([&] { slashes.devices(); }));
  chain = chain_of([&] { slashes.devices(); });
  // Two links, not three: the label and the cause, without the "did not answer" marker, because no
  // phone was ever asked.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "GET /v1/devices");

  // A line break in the token would end the authorization header early and let the rest be read as
  // another header. The value is refused before anything is sent.
  const auto broken_token = DeviceClient::account(peer.url(), "a\nb");
  EXPECT_FALSE(unreachable([&] { broken_token.devices(); }));
  chain = chain_of([&] { broken_token.devices(); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "GET /v1/devices");
  EXPECT_EQ(chain[1], "header authorization not sent: its value holds a line break or NUL byte");
  EXPECT_TRUE(peer.requests().empty());

  // Trailing slashes go; the path is joined as it is.
  const auto joined = DeviceClient::account(peer.url() + "//", "tok");
  // Both extra slashes are removed, so appending `/capabilities` gives a single slash at the join.
  EXPECT_EQ(joined.base_url(), peer.url());
  joined.get_json<nlohmann::json>("/capabilities");
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].path, "/capabilities");
  EXPECT_EQ(peer.requests()[0].header("authorization"), "Bearer tok");
  // Only the header's presence is checked. Its value is left open so that it can change without
  // breaking this test.
  EXPECT_NE(peer.requests()[0].header("x-quillfen-client"), "");
}

TEST(DeviceClientGet, AnswersOutside2xx) {
  StandIn peer;
  // The number in the path selects the reply, so most cases need no route of their own: `/s/500`
  // answers 500 with the plain text body.
  peer.get("/s/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    const int status = std::stoi(req.matches[1]);
    if (status == 403) {
      answer(res, 403, R"({"error":{"code":"insufficient_scope","message":"needs derive"}})");
    } else if (status == 401) {
      // `/s/401` answers 403, not 401. It shows that a 403 whose code is not `insufficient_scope`
      // gets the general status text with the body excerpt.
      answer(res, 403, R"({"error":{"code":"other","message":"no"}})");
    } else {
      answer(res, status, "  oops \n", "text/plain");
    }
  });
  peer.get("/long", [](const httplib::Request&, httplib::Response& res) { answer(res, 502, std::string(201, 'y')); });
  peer.get("/exact", [](const httplib::Request&, httplib::Response& res) { answer(res, 502, std::string(200, 'y')); });
  peer.get("/empty", [](const httplib::Request&, httplib::Response& res) { answer(res, 404, ""); });
  peer.get("/ok299", [](const httplib::Request&, httplib::Response& res) { answer(res, 299, R"({"a":1})"); });
  peer.start();
  const auto c = DeviceClient::phone(peer.url(), "tok");
  // Each wanted chain is a single link. The label is part of the sentence here, unlike transport
  // and decoding failures, where it is a link of its own.
  const std::pair<const char*, std::string> cases[] = {
      {"/s/500", "GET /s/500 → 500 Internal Server Error: oops"},
      {"/s/403", "GET /s/403 → this token lacks a required scope — needs derive"},
      {"/s/401", R"(GET /s/401 → 403 Forbidden: {"error":{"code":"other","message":"no"}})"},
      {"/s/300", "GET /s/300 → 300 Multiple Choices: oops"},
      {"/s/599", "GET /s/599 → 599 <unknown status code>: oops"},
      {"/long", "GET /long → 502 Bad Gateway: " + std::string(200, 'y') + "…"},
      {"/exact", "GET /exact → 502 Bad Gateway: " + std::string(200, 'y')},
      {"/empty", "GET /empty → 404 Not Found: "},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(chain_of([&] { c.get_json<nlohmann::json>(path); }), std::vector<std::string>{want}) << path;
  }
  // 299 has no known reason phrase but still counts as success, and its body is decoded.
  EXPECT_EQ(c.get_json<nlohmann::json>("/ok299"), nlohmann::json({{"a", 1}}));
}

TEST(DeviceClientGet, BadRepliesAreClearErrors) {
  StandIn peer;
  // Valid JSON with 10000 arrays inside one another. The reader has to stop at its depth limit
  // with an error, since following such a body recursively could exhaust the stack.
  const std::string nested = "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  peer.get("/notjson", [](const httplib::Request&, httplib::Response& res) { answer(res, 200, "hello"); });
  peer.get("/empty", [](const httplib::Request&, httplib::Response& res) { answer(res, 200, ""); });
  peer.get("/trailing", [](const httplib::Request&, httplib::Response& res) { answer(res, 200, "{} x"); });
  peer.get("/junk", [](const httplib::Request&, httplib::Response& res) {
    std::string junk(20 << 20, '\0');
    // A repeatable byte pattern: 251 is prime, so the values run through 0 to 250 in a fixed order
    // and then repeat. It starts 0, 131, 11 (262 - 251) and is no JSON from the first byte on.
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131) % 251);
    answer(res, 200, junk, "application/octet-stream");
  });
  peer.get("/nested", [&](const httplib::Request&, httplib::Response& res) { answer(res, 200, nested); });
  peer.get("/huge", [](const httplib::Request&, httplib::Response& res) {
    // The body is complete, valid JSON of just over 65 MiB (65 << 20 = 68157440 padding bytes), so
    // its size is the only reason for the decoding error.
    answer(res, 200, "{\"devices\":[],\"pad\":\"" + std::string(65 << 20, 'p') + "\"}");
  });
  peer.start();
  const auto c = DeviceClient::account(peer.url(), "tok");
  struct Case {
    const char* path;
    // Compared as a prefix. The empty text of `/junk` matches any message, so that case checks
    // just the two links and the label.
    const char* cause;  // how the reader's error begins
  };
  const Case cases[] = {
      {"/notjson", "expected value"},  {"/empty", "EOF while parsing"}, {"/trailing", "trailing characters"},
      {"/junk", ""},                   {"/nested", "recursion limit exceeded"},
      {"/huge", "EOF while parsing"},  // over the cap: an unread body
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    // The server did answer, so a bad body must not count as unreachable. This call and the next
    // each fetch the path once.
    EXPECT_FALSE(unreachable([&] { c.get_json<device::DevicesResponse>(k.path); }));
    auto chain = chain_of([&] { c.get_json<device::DevicesResponse>(k.path); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], std::string("decoding ") + k.path);
    EXPECT_EQ(chain[1].rfind(k.cause, 0), 0u) << chain[1];
  }
}

TEST(DeviceClientGet, BodiesThatBreakOffAfterTheHead) {
  {
    // The head promises 100 bytes, but only the 10 bytes of `{"devices"` follow before the
    // connection closes. With the head received, the failure belongs to decoding and not to
    // reaching the phone.
    RawPeer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"devices\"");
    auto chain = chain_of([&] { DeviceClient::account(cut.url(), "t").devices(); });
    ASSERT_EQ(chain.size(), 2u) << ::testing::PrintToString(chain);
    EXPECT_EQ(chain[0], "decoding /v1/devices");
  }
  {
    // A cut error body: its excerpt is empty.
    RawPeer cut("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\npartial");
    // The status alone decides the error. The bytes that did arrive, `partial`, are dropped and do
    // not appear in the excerpt.
    EXPECT_EQ(chain_of([&] { DeviceClient::account(cut.url(), "t").devices(); }),
              std::vector<std::string>{"GET /v1/devices → 500 Internal Server Error: "});
  }
  {
    // A head, then silence until the time-out.
    RawPeer silent("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", true);
    // `make` takes the time-out directly. 400 ms keeps the wait for the silent peer short.
    const auto c = DeviceClient::make(TargetKind::Account, silent.url(), "t", 400ms);
    // One connection only: one call.
    try {
      // chain_of and unreachable would need a call each, so the type and the text are checked from
      // one exception. PhoneUnreachable is also an Error, so its handler has to come first or it
      // would never be reached.
      c.devices();
      ADD_FAILURE() << "no error";
    } catch (PhoneUnreachable& e) {
      ADD_FAILURE() << "marked unreachable: " << e.what();
    } catch (const Error& e) {
      EXPECT_EQ(e.top(), "decoding /v1/devices");
    }
  }
  {
    // No head at all before the time-out: unreachable.
    Hold hold;
    // Declared after `hold`, so it is destroyed first. The handler refers to `hold`, which must
    // outlive the server that runs it.
    StandIn slow;
    slow.get("/v1/devices", [&](const httplib::Request&, httplib::Response& res) {
      hold.wait();
      answer(res, 200, "{}");
    });
    slow.start();
    const auto c = DeviceClient::make(TargetKind::Account, slow.url(), "t", 400ms);
    auto chain = chain_of([&] {
      try {
        // One call checks both type and chain. PhoneUnreachable passes through unchanged, while
        // any other exception is replaced by a one-link error that fails the size check below.
        c.devices();
      } catch (PhoneUnreachable&) {
        throw;
      } catch (...) {
        throw Error("not marked");
      }
    });
    // Released before the assertions: a failing ASSERT returns from the test at once, and the
    // handler would then stay blocked until its own limit runs out.
    hold.released = true;
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0], "GET /v1/devices");
    EXPECT_EQ(chain[1], "the phone did not answer");
    EXPECT_NE(chain[2].find("timed out"), std::string::npos) << chain[2];
  }
}

// ===========================================================================
// Records

TEST(DeviceRecords, Episode) {
  // Several keys feed one field: `feedLanguage` sets `language` and `showTitle` sets `show`. Names
  // are matched by case, so `AudioURL` is an unknown key and is skipped, as is the nested `extra`.
  // A whole number is accepted for the duration.
  const auto e = device::episode_from_text(
      R"({"id":"e1","title":"T","duration":1800,"feedLanguage":"de","showTitle":"S","artworkUrl":"a",
          "AudioURL":"skipped","feedURL":"f","extra":{"deep":[1,{"x":null}]},"transcript_source":"phone"})");
  EXPECT_EQ(e.id, "e1");
  EXPECT_EQ(e.duration, 1800.0);
  EXPECT_EQ(e.language, "de");
  EXPECT_EQ(e.show, "S");
  EXPECT_EQ(e.artwork_url, "a");
  EXPECT_EQ(e.audio_url, std::nullopt);
  EXPECT_EQ(e.feed_url, "f");
  EXPECT_EQ(e.transcript_source, "phone");
  // An absent `hasTranscript` reads as false. An explicit null is refused, as the failure table
  // below shows.
  EXPECT_FALSE(e.has_transcript);
  EXPECT_EQ(e.feed_login, std::nullopt);
  // `seconds` is another key for the duration and `showLanguage` another for the language.
  EXPECT_EQ(device::episode_from_text(R"({"id":"e","title":"t","seconds":12.5,"showLanguage":"fr"})").duration, 12.5);

  // Two spellings of one field count as a duplicate, reported under the field's own name and not
  // the spelling that repeated it. The column points at the end of the second key: in the first
  // text the closing quote of `audioUrl` is character 47.
  const std::pair<const char*, const char*> failures[] = {
      {R"({"id":"e","title":"t","audioURL":"a","audioUrl":"b"})", "duplicate field `audioURL` at line 1 column 47"},
      {R"({"id":"e","title":"t","feedLanguage":"a","showLanguage":"b"})", "duplicate field `language`"},
      {R"({"id":"e"})", "missing field `title`"},
      {R"({"id":"e","title":"t","hasTranscript":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"e","title":"t","duration":"1800"})", "invalid type: string \"1800\", expected f64"},
      {R"([])", "invalid type: sequence, expected struct Episode"},
  };
  for (const auto& [text, want] : failures) {
    // A prefix comparison, so most cases can leave out the line and column that follow the
    // message.
    EXPECT_EQ(text_of([&] { device::episode_from_text(text); }).rfind(want, 0), 0u)
        << text << " -> " << text_of([&] { device::episode_from_text(text); });
  }

  // Ill-formed UTF-8 in a title: the text form reads it, the byte form refuses it.
  const std::string bad = "{\"id\":\"e\",\"title\":\"a\xff\"}";
  // The bad byte becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(device::episode_from_text(bad).title, "a\xef\xbf\xbd");
  EXPECT_EQ(text_of([&] { device::episode_from_bytes(bad); }).rfind("invalid unicode code point", 0), 0u);
}

TEST(DeviceRecords, CapabilitiesDevicesAndUpNext) {
  // An absent `scopes` and an empty one both read as the default value, so callers need not tell
  // them apart.
  EXPECT_EQ(device::capabilities_from_text("{}"), device::Capabilities{});
  EXPECT_EQ(device::capabilities_from_text(R"({"scopes":{}})"), device::Capabilities{});
  EXPECT_EQ(device::devices_from_text("{}").devices.size(), 0u);
  const auto devs = device::devices_from_text(R"({"devices":[{"deviceId":"d","name":"n","platform":null,"connection":"live"}]})");
  ASSERT_EQ(devs.devices.size(), 1u);
  EXPECT_EQ(devs.devices[0].platform, std::nullopt);

  // An absent document and a null one both become nullopt, and so does a null index inside a
  // document.
  const auto q = device::up_next_from_text(
      R"({"queues":[{"queueId":"a"},{"queueId":"b","document":null},{"queueId":"c","document":{"entries":["x"],"currentIndex":null}}]})");
  ASSERT_EQ(q.queues.size(), 3u);
  EXPECT_EQ(q.queues[1].document, std::nullopt);
  EXPECT_EQ(q.queues[2].document->current_index, std::nullopt);
  // Index 3 is accepted although `entries` is empty. The reader checks only the type and sign, so
  // code that uses the index has to check it against the list itself.
  EXPECT_EQ(device::up_next_from_text(R"({"queues":[{"queueId":"a","document":{"entries":[],"currentIndex":3}}]})")
                .queues[0]
                .document->current_index,
            3u);

  // Leaving a field out is not the same as sending null: lists, flags and `scopes` may be absent
  // but refuse null. An index must be written as a non-negative integer, so 2.0 is refused
  // although its value is whole. Text after the first JSON value is an error too.
  const std::pair<std::function<void()>, const char*> failures[] = {
      {[] { device::capabilities_from_text(R"({"scopes":null})"); }, "invalid type: null, expected struct Scopes"},
      {[] { device::devices_from_text(R"({"devices":null})"); }, "invalid type: null, expected a sequence"},
      {[] { device::devices_from_text(R"({"devices":[{"deviceId":"d","name":"n"}]})"); }, "missing field `connection`"},
      {[] { device::devices_from_text(R"({"devices":[{"deviceId":"d","name":"n","connection":"live","capabilities":null}]})"); },
       "invalid type: null, expected a sequence"},
      {[] { device::up_next_from_text(R"({"queues":[{"queueId":"a","deleted":null}]})"); }, "invalid type: null"},
      {[] { device::up_next_from_text(R"({"queues":[{"queueId":"a","document":{}}]})"); }, "missing field `entries`"},
      {[] { device::up_next_from_text(R"({"queues":[{"queueId":"a","document":{"entries":[],"currentIndex":-1}}]})"); },
       "invalid value: integer `-1`, expected usize"},
      {[] { device::up_next_from_text(R"({"queues":[{"queueId":"a","document":{"entries":[],"currentIndex":2.0}}]})"); },
       "invalid type: floating point `2.0`, expected usize"},
      {[] { device::devices_from_text("{} {}"); }, "trailing characters"},
  };
  for (const auto& [f, want] : failures) {
    const std::string got = text_of(f);
    EXPECT_EQ(got.rfind(want, 0), 0u) << got;
  }
}

TEST(DeviceRecords, LiveDevicesGranting) {
  auto dev = [](std::string id, std::string connection, std::vector<std::string> caps) {
    return AccountDevice{std::move(id), "n", std::nullopt, std::nullopt, std::move(connection), std::move(caps)};
  };
  // One reason per device: `b` and `c` miss the exact word `live` by case and by a trailing space,
  // `d` is offline, and `e` grants nothing. `a` and `f` qualify for transcripts, `f` alone for
  // segments.
  const std::vector<AccountDevice> all = {
      dev("a", "live", {"transcripts"}), dev("b", "Live", {"transcripts"}), dev("c", "live ", {"transcripts"}),
      dev("d", "offline", {"transcripts", "segments"}), dev("e", "live", {}), dev("f", "live", {"segments", "transcripts"}),
  };
  // Reduces the result to ids in the order returned, so the comparisons below also check that the
  // input order is kept.
  auto ids = [](const std::vector<AccountDevice>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds) out.push_back(d.device_id);
    return out;
  };
  EXPECT_EQ(ids(device::live_devices_granting(all, "transcripts")), (std::vector<std::string>{"a", "f"}));
  EXPECT_EQ(ids(device::live_devices_granting(all, "segments")), (std::vector<std::string>{"f"}));
}

// ===========================================================================
// Queries

TEST(DeviceQueries, AccountQueries) {
  StandIn account;
  account.get("/sync/upnext", [](const httplib::Request&, httplib::Response& res) {
    // Decoys surround the wanted queue: the first is deleted, the second differs in case, and the
    // last is a second match that must lose to the earlier one. Only the third should be returned.
    answer(res, 200, R"({"queues":[{"queueId":"up-next","deleted":true,"document":{"entries":["old"]}},
                                   {"queueId":"Up-next","document":{"entries":["case"]}},
                                   {"queueId":"up-next","document":{"entries":["a","b"],"currentIndex":0}},
                                   {"queueId":"up-next","document":{"entries":["later"]}}]})");
  });
  account.get("/sync/history", [](const httplib::Request&, httplib::Response& res) {
    // Order matters. The removal of `r` stands before its download, so `r` is left out; that of
    // `k` on d1 stands after, so `k` stays. A rule without detail gets the general wording.
    // Neither `p` entry is reported, not even the one from a rule. The numeric episode id, the
    // capitalised type and the bare string are skipped, while a non-string deviceId does not
    // exclude `n`.
    answer(res, 200, R"({"events":[
      {"type":"downloadRemoved","episodeId":"r","deviceId":"d1"},
      {"type":"downloaded","episodeId":"r","deviceId":"d1","source":"rule"},
      {"type":"downloaded","episodeId":"k","deviceId":"d1","source":"rule"},
      {"type":"downloadRemoved","episodeId":"k","deviceId":"d1"},
      {"type":"downloaded","episodeId":"k","deviceId":"d2","source":"manual","sourceDetail":"my playlist"},
      {"type":"downloaded","episodeId":"p","source":"manual","sourceDetail":"Playlist"},
      {"type":"downloaded","episodeId":"p","source":"rule","sourceDetail":"later"},
      {"type":"downloaded","episodeId":7,"source":"rule"},
      {"type":"Downloaded","episodeId":"x","source":"rule"},
      "junk",
      {"type":"downloaded","episodeId":"n","deviceId":5,"source":"rule","sourceDetail":"Morning"}]})");
  });
  account.get("/v1/companions/processed/(.*)", [](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    // Only a JSON `true` counts. The string "true" and an array containing true must both read as
    // not processed, without an error.
    if (id == "yes") answer(res, 200, R"({"processed":true})");
    else if (id == "text") answer(res, 200, R"({"processed":"true"})");
    else answer(res, 200, "[true]");
  });
  account.get("/v1/companions/episodes/.*", [](const httplib::Request& req, httplib::Response& res) {
    // The body carries a scope error on purpose: account_episode must report its own fixed text
    // whatever the reply says.
    if (req.path.find("missing") != std::string::npos) return answer(res, 404, R"({"error":{"code":"insufficient_scope"}})");
    answer(res, 200, R"({"id":"e","title":"T"})");
  });
  account.get("/v1/devices", [](const httplib::Request&, httplib::Response& res) {
    answer(res, 200, R"({"devices":[{"deviceId":"d1","name":"Phone","connection":"live","capabilities":["transcripts"]}]})");
  });
  account.get("/contrib/guidelines", [](const httplib::Request&, httplib::Response& res) { answer(res, 200, R"({"v":2})"); });
  account.start();
  const auto c = DeviceClient::account(account.url(), "tok");

  auto doc = c.up_next();
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->entries, (std::vector<std::string>{"a", "b"}));

  // `k` appears twice because it was downloaded on two devices, and each download keeps its own
  // reason.
  const std::vector<device::HistoryDownload> want = {
      {"k", "Download rule or playlist"}, {"k", "my playlist"}, {"n", "Morning"}};
  EXPECT_EQ(c.download_history(), want);
  EXPECT_EQ(account.requests().back().query, "limit=500");

  EXPECT_TRUE(c.processed("yes"));
  EXPECT_FALSE(c.processed("text"));
  EXPECT_FALSE(c.processed("array"));

  ASSERT_EQ(c.devices().size(), 1u);
  EXPECT_EQ(c.crowd_guidelines(), nlohmann::json({{"v", 2}}));

  c.episode("a b/c");
  EXPECT_EQ(account.requests().back().path, "/v1/companions/episodes/a b/c");  // decoded by the server
  EXPECT_EQ(c.account_episode("e", std::string("https://feed/x.mp3?a=1")).title, "T");
  // The enclosure address travels in a header, not in the path or query. Without one the header is
  // left out altogether, not sent empty.
  EXPECT_EQ(account.requests().back().header("x-tavro-enclosure"), "https://feed/x.mp3?a=1");
  c.account_episode("e", std::nullopt);
  EXPECT_EQ(account.requests().back().headers.count("x-tavro-enclosure"), 0u);
  EXPECT_EQ(chain_of([&] { c.account_episode("missing", std::nullopt); }),
            std::vector<std::string>{"account episode unavailable"});
  // A line break in the enclosure: the client's error alone, nothing sent.
  const size_t before = account.requests().size();
  EXPECT_EQ(chain_of([&] { c.account_episode("e", std::string("http://x/\r\nX-Other: 1")); }),
            std::vector<std::string>{"header x-tavro-enclosure not sent: its value holds a line break or NUL byte"});
  // The count is unchanged, so the refusal came before any connection was used.
  EXPECT_EQ(account.requests().size(), before);
  // Dot ids name no route.
  for (const char* id : {"", ".", ".."}) {
    // Both lookups put the id into the path, so each must refuse these ids itself. The request
    // count below confirms that neither sent anything.
    EXPECT_NE(text_of([&] { c.episode(id); }).find("cannot be sent as a path segment"), std::string::npos);
    EXPECT_NE(text_of([&] { c.processed(id); }).find("cannot be sent as a path segment"), std::string::npos);
  }
  EXPECT_EQ(account.requests().size(), before);

  // Unreachable account episode lookup: the client's error alone.
  const auto gone = DeviceClient::account(closed_url(), "tok");
  // A single link: this lookup adds neither the label nor the marker that devices() adds. Code
  // that retries on PhoneUnreachable will therefore not react to it.
  auto chain = chain_of([&] { gone.account_episode("e", std::nullopt); });
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].rfind("Failed to connect", 0), 0u) << chain[0];
  EXPECT_FALSE(unreachable([&] { gone.account_episode("e", std::nullopt); }));
}

TEST(DeviceQueries, PathsAreOneEncodedSegment) {
  // The raw request line, before any server decodes it.
  RawPeer phone("HTTP/1.1 200 OK\r\nContent-Length: 22\r\nConnection: close\r\n\r\n{\"id\":\"x\",\"title\":\"t\"}");
  // Left unescaped, `?` would start a query and `#` a fragment, and the server would look up a
  // shorter id.
  DeviceClient::phone(phone.url(), "t").episode("a b/c?d#e");
  EXPECT_EQ(phone.head().rfind("GET /library/episodes/a%20b%2Fc%3Fd%23e HTTP/1.1\r\n", 0), 0u) << phone.head();
  RawPeer account("HTTP/1.1 200 OK\r\nContent-Length: 22\r\nConnection: close\r\n\r\n{\"id\":\"x\",\"title\":\"t\"}");
  // The same method on an account client uses a different route; the escaping of the id is the
  // same.
  DeviceClient::account(account.url(), "t").episode("a b/c");
  EXPECT_EQ(account.head().rfind("GET /v1/companions/episodes/a%20b%2Fc HTTP/1.1\r\n", 0), 0u) << account.head();
}

TEST(DeviceQueries, PhoneKindAsksNothingForAccountOnlyQueries) {
  StandIn phone;
  // Any GET or POST would get a 500 and be recorded, so a stray request shows up both as an error
  // and in the list checked at the end.
  phone.get("/.*", [](const httplib::Request&, httplib::Response& res) { answer(res, 500, ""); });
  phone.post("/.*", [](const httplib::Request&, httplib::Response& res) { answer(res, 500, ""); });
  phone.start();
  const auto c = DeviceClient::phone(phone.url(), "tok");
  // These queries return an empty result for a phone instead of throwing, so callers can ask
  // without checking the kind first.
  EXPECT_EQ(c.up_next(), std::nullopt);
  EXPECT_TRUE(c.download_history().empty());
  EXPECT_FALSE(c.processed("e"));
  EXPECT_TRUE(c.get_playlist("p").empty());
  EXPECT_TRUE(phone.requests().empty());
}

// ===========================================================================
// Device commands

TEST(DeviceCommands, RequestsAndOutcomes) {
  StandIn account;
  // The handler holds references to `reply` and `status`, so each new value set below applies from
  // the next command on.
  std::string reply = R"({"status":"applied"})";
  int status = 200;
  account.post("/v1/commands", [&](const httplib::Request&, httplib::Response& res) { answer(res, status, reply); });
  account.start();
  const auto c = DeviceClient::account(account.url(), "tok");

  auto o = c.run_command("putTranscript", nlohmann::json::object(), std::nullopt, std::nullopt);
  EXPECT_EQ(o.status, "applied");
  EXPECT_TRUE(o.devices.empty());
  EXPECT_TRUE(o.result.is_null());
  EXPECT_EQ(o.error, std::nullopt);
  auto sent = nlohmann::json::parse(account.requests().back().body);
  // The missing body and target are left out of the request, not sent as null, while empty params
  // are still sent as an object.
  EXPECT_EQ(sent, nlohmann::json({{"command", "putTranscript"}, {"params", nlohmann::json::object()}}));
  EXPECT_EQ(account.requests().back().header("authorization"), "Bearer tok");

  c.run_command("putSegments", {{"episodeID", "e"}}, nlohmann::json::array({1}), std::string("d1"));
  // Compared as text, which works because nlohmann::json keeps object keys sorted. The single
  // device id is sent as a list of one.
  EXPECT_EQ(account.requests().back().body,
            R"({"body":[1],"command":"putSegments","params":{"episodeID":"e"},"target":{"devices":["d1"]}})");

  // An unknown key is ignored, and null is accepted for `name` and `error`. A device without
  // `result` or `detail` is still read.
  reply = R"({"status":"partial","devices":[{"deviceId":"d1","name":null}],"error":null,"x":1})";
  o = c.run_command("c", nlohmann::json::object(), std::nullopt, std::nullopt);
  ASSERT_EQ(o.devices.size(), 1u);
  EXPECT_EQ(o.devices[0].name, std::nullopt);
  EXPECT_EQ(o.devices[0].result, std::nullopt);
  EXPECT_TRUE(o.devices[0].detail.is_null());

  struct Bad {
    int status;
    std::string reply;
    // The first link must match exactly. Later ones need only contain the text, and further links
    // are allowed.
    std::vector<std::string> chain_head;  // the first lines of the chain
  };
  // A 200 with an unusable body fails while decoding, under the command's name. One bad part, such
  // as an error without a message, rejects the whole reply. Outside 2xx the status or scope text
  // is used and the body is not decoded.
  const Bad bad[] = {
      {200, R"({"devices":[]})", {"decoding the reply to putTranscript", "missing field `status`"}},
      {200, R"({"status":3})", {"decoding the reply to putTranscript"}},
      {200, R"({"status":"applied","devices":null})", {"decoding the reply to putTranscript"}},
      {200, R"({"status":"applied","error":{"code":"x"}})", {"decoding the reply to putTranscript", "missing field `message`"}},
      {200, "", {"decoding the reply to putTranscript"}},
      {403, R"({"error":{"code":"insufficient_scope","message":"needs derive"}})",
       {"putTranscript → this token lacks a required scope — needs derive"}},
      {403, "denied", {"putTranscript → 403 Forbidden: denied"}},
      {500, "", {"putTranscript → 500 Internal Server Error: "}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.reply);
    status = b.status;
    reply = b.reply;
    auto chain = chain_of([&] { c.run_command("putTranscript", nlohmann::json::object(), std::nullopt, std::nullopt); });
    ASSERT_GE(chain.size(), b.chain_head.size());
    for (size_t i = 0; i < b.chain_head.size(); ++i) {
      if (i == 0) {
        EXPECT_EQ(chain[i], b.chain_head[i]);
      } else {
        EXPECT_NE(chain[i].find(b.chain_head[i]), std::string::npos) << chain[i];
      }
    }
  }

  // The last bad case left the status at 500.
  status = 200;
  // Entries without a string id are skipped one by one: the number 7, the bare string and the
  // object holding just a title. The result is `a` and `c`, in order.
  reply = R"({"status":"applied","result":{"episodes":[{"id":"a"},{"id":7},"b",{"title":"x"},{"id":"c"}]}})";
  EXPECT_EQ(c.get_playlist("pl"), (std::vector<std::string>{"a", "c"}));
  // The limit and offset are sent as strings, not numbers, and the query stands beside the params
  // instead of inside them.
  EXPECT_EQ(account.requests().back().body,
            R"({"command":"getPlaylist","params":{"playlistID":"pl"},"query":{"limit":"200","offset":"0"}})");
  // A failed command whose result is a list instead of an object gives an empty playlist, not an
  // exception.
  reply = R"({"status":"failed","result":[]})";
  EXPECT_TRUE(c.get_playlist("pl").empty());

  // No answer at all: the fixed label, marked.
  const auto gone = DeviceClient::account(closed_url(), "tok");
  auto chain = chain_of([&] { gone.post_command("putTranscript", nlohmann::json::object()); });
  ASSERT_EQ(chain.size(), 3u);
  // A transport failure is labelled with the route. The command's name appears only once there is
  // a reply to describe.
  EXPECT_EQ(chain[0], "POST /v1/commands");
  EXPECT_TRUE(unreachable([&] { gone.post_command("putTranscript", nlohmann::json::object()); }));
}

TEST(DeviceCommands, OutcomeClass) {
  // 0 covers more than full success: `pending`, `partial` and `dry_run` count as well. 2 and 3
  // single out a missing target and an offline device. Everything else is 1, including the empty
  // text and near matches such as `Applied`.
  const std::pair<const char*, int> cases[] = {
      {"applied", 0}, {"dry_run", 0},  {"pending", 0},        {"partial", 0},       {"needs_target", 2},
      {"device_offline", 3}, {"failed", 1}, {"", 1}, {"Applied", 1}, {"applied ", 1},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(device::outcome_class(status), want) << status;
}

// ===========================================================================
// Capability check

TEST(DeviceCapabilities, PhoneAndAccount) {
  std::string caps;
  int status = 200;
  StandIn phone;
  phone.get("/capabilities", [&](const httplib::Request&, httplib::Response& res) { answer(res, status, caps); });
  phone.start();
  const auto c = DeviceClient::phone(phone.url(), "tok");
  auto check = [&] { return text_of([&] { device::check_capabilities(c); }); };
  // The needed route stands second, behind an unrelated one, so the check has to look through the
  // list.
  const std::string route = R"("routes":[{"method":"GET","path":"/x"},{"method":"PUT","path":"/episodes/{id}/transcript"}])";
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // The route and the `derive` scope are both required. The method is matched by case, so `put`
  // fails, while the longer path `/v2/episodes/{id}/transcripts` passes because it contains the
  // expected one. Absent scopes read as an empty grant, not as a broken reply.
  const Case cases[] = {
      {200, "{" + route + R"(,"scopes":{"granted":["derive","read"]}})", "<no error>"},
      {200, "{" + route + R"(,"scopes":{"granted":["read","library"]}})",
       R"(this token grants ["read", "library"]; writing a transcript needs "derive")"},
      {200, "{" + route + "}", R"(this token grants []; writing a transcript needs "derive")"},
      {200, R"({"routes":[{"method":"put","path":"/episodes/{id}/transcript"}],"scopes":{"granted":["derive"]}})",
       "this build does not serve PUT /episodes/{id}/transcript"},
      {200, R"({"routes":[{"method":"PUT","path":"/v2/episodes/{id}/transcripts"}],"scopes":{"granted":["derive"]}})",
       "<no error>"},
      {500, "  oops \n", "GET /capabilities → 500 Internal Server Error: oops"},
      {403, R"({"error":{"code":"insufficient_scope","message":"needs derive"}})",
       "GET /capabilities → this token lacks a required scope — needs derive"},
  };
  for (const auto& k : cases) {
    status = k.status;
    caps = k.body;
    EXPECT_EQ(check(), k.want) << k.body;
  }
  EXPECT_EQ(chain_of([&] { device::check_capabilities(DeviceClient::phone(closed_url(), "t")); })[0], "GET /capabilities");

  std::string devices;
  StandIn account;
  account.get("/v1/devices", [&](const httplib::Request&, httplib::Response& res) { answer(res, 200, devices); });
  account.start();
  const auto a = DeviceClient::account(account.url(), "tok");
  const std::string none =
      "no device on this account grants `transcripts` — pair a phone or update the app before queuing work";
  // An offline device is enough here, in contrast to live_devices_granting, because work can be
  // queued for it. The capability name must match exactly: a capital letter or a missing final `s`
  // does not count.
  const std::pair<std::string, std::string> accounts[] = {
      {R"({"devices":[]})", none},
      {R"({"devices":[{"deviceId":"d","name":"n","connection":"offline","capabilities":["transcripts"]}]})", "<no error>"},
      {R"({"devices":[{"deviceId":"d","name":"n","connection":"live","capabilities":["Transcripts","transcript"]}]})", none},
  };
  for (const auto& [body, want] : accounts) {
    devices = body;
    EXPECT_EQ(text_of([&] { device::check_capabilities(a); }), want) << body;
  }
}

// ===========================================================================
// Pairing and the doctor checks

namespace {

// A data directory and an environment for loading a configuration.
struct PairedEnv {
  // Members are built in the order they are declared, and `data` is made from `dir`, so `dir` has
  // to come first.
  test::TempDir dir;
  fs::path data = dir / "data";
  test::ScopedEnv env;
  PairedEnv() {
    fs::create_directories(data);
    env.set("ZADODIZEV_DATA_DIR", data.string());
    // Cleared so that values from the surrounding shell cannot take the place of what a test
    // passes to Config::load.
    for (const char* v : {"QUILLFEN_DEVICE_URL", "ZADODIZEV_TOKEN_FILE", "ZADODIZEV_WORK_DIR", "ZADODIZEV_KEYCHAIN_PATH",
                          "ZADODIZEV_KEYCHAIN_SERVICE"}) {
      env.set(v, std::nullopt);
    }
    env.set("QUILLFEN_DEVICE_TOKEN", "tok");
  }
  std::shared_ptr<config::Config> account(const std::string& api_base, std::optional<std::string> backend = {}) {
    // The address is placed into the JSON text without escaping, so it must not contain quotes or
    // backslashes.
    test::write_file(data / "settings.json", R"({"mode":"account","api_base":")" + api_base + R"("})");
    config::LoadOptions o;
    o.backend = std::move(backend);
    return config::Config::load(o);
  }
  std::shared_ptr<config::Config> phone(const std::string& url) {
    config::LoadOptions o;
    // The phone's address comes through the load options, and no settings file is written. Use a
    // fresh PairedEnv, because an earlier call to account() leaves its settings.json in the data
    // directory.
    o.device = url;
    return config::Config::load(o);
  }
};

using test::FakeEngine;

}  // namespace

TEST(DevicePairing, ClientForPairing) {
  PairedEnv env;
  auto account = device::client_for_pairing(*env.account("https://acct.example//"));
  EXPECT_EQ(account.kind(), TargetKind::Account);
  // Trailing slashes are stripped on this path too, for accounts and phones alike.
  EXPECT_EQ(account.base_url(), "https://acct.example");
  EXPECT_EQ(account.token(), "tok");
  PairedEnv env2;
  auto phone = device::client_for_pairing(*env2.phone("http://192.168.1.4:8080/"));
  EXPECT_EQ(phone.kind(), TargetKind::Phone);
  EXPECT_EQ(phone.base_url(), "http://192.168.1.4:8080");
}

TEST(DevicePairing, DoctorChecks) {
  StandIn account;
  std::string devices = R"({"devices":[{"deviceId":"d","name":"n","connection":"live","capabilities":["transcripts"]}]})";
  account.get("/v1/devices", [&](const httplib::Request&, httplib::Response& res) { answer(res, 200, devices); });
  account.start();
  PairedEnv env;
  auto config = env.account(account.url(), "auto");

  // Records the arguments of each factory call, so the tests can check both which engine was asked
  // for and how often.
  std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>> built;
  std::optional<std::string> failure;
  // Takes the place of the real engine factory. It reads `failure` through a reference on each
  // call, so setting that variable later makes the next engine's check fail.
  auto fake = [&](std::string_view name, const std::optional<std::string>& model, const std::optional<std::string>& language)
      -> std::unique_ptr<transcribe::Transcriber> {
    built.emplace_back(std::string(name), model, language);
    return std::make_unique<FakeEngine>("x", failure);
  };

  auto checks = heartbeat::doctor_checks(*config, fake);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0], (heartbeat::DoctorCheck{"at least one registered device grants `transcripts`", "account", "pass"}));
  // On success the message carries the engine's own name, `x`. On failure it starts with the
  // configured backend, `auto`.
  EXPECT_EQ(checks[1], (heartbeat::DoctorCheck{"x ready", "speech_backend", "pass"}));
  // The built-in transcription stage runs locally with "default".
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0], std::make_tuple(std::string("auto"), std::optional<std::string>("default"),
                                      std::optional<std::string>()));
  EXPECT_EQ(json::dump(heartbeat::doctor_check_to_json(checks[1])),
            R"({"message":"x ready","name":"speech_backend","status":"pass"})");

  // A failing engine check: the backend's name and the failure's own message.
  failure = "whisper-cli is not installed";
  devices = R"({"devices":[]})";
  checks = heartbeat::doctor_checks(*config, fake);
  ASSERT_EQ(checks.size(), 2u);
  // Both checks fail in this run, yet both are reported: the first failure does not end the list.
  EXPECT_EQ(checks[0].status, "fail");
  EXPECT_EQ(checks[1], (heartbeat::DoctorCheck{"auto — whisper-cli is not installed", "speech_backend", "fail"}));

  // A remote provider: no model.
  test::write_file(env.data / "processing.json",
                   R"({"transcription":{"provider":"openai","model":"whisper-1"},"classification":{"provider":"local","model":"heuristics"},
                       "diarization":{"provider":"local","model":"none"}})");
  // Emptied so that the size check counts the engines built by the next run alone.
  built.clear();
  // `config` was loaded before processing.json was written, yet the new provider takes effect, so
  // the stage settings are read during the checks and not when the configuration is loaded.
  heartbeat::doctor_checks(*config, fake);
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(std::get<1>(built[0]), std::nullopt);
  test::write_file(env.data / "processing.json",
                   R"({"transcription":{"provider":"local","model":"ggml-base"},"classification":{"provider":"local","model":"heuristics"},
                       "diarization":{"provider":"local","model":"none"}})");
  built.clear();
  heartbeat::doctor_checks(*config, fake);
  ASSERT_EQ(built.size(), 1u);
  // A local provider's model name is handed to the factory as it stands.
  EXPECT_EQ(std::get<1>(built[0]), "ggml-base");

  // An unreachable account and a backend the factory does not know: still two checks.
  account.stop();
  PairedEnv env2;
  auto gone = env2.account(closed_url(), "nope");
  // Called without a factory, so the built-in one is used and has to reject the name `nope`.
  checks = heartbeat::doctor_checks(*gone);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].status, "fail");
  // The whole chain is joined with ": " into one message: label, marker, then the connect error.
  EXPECT_EQ(checks[0].message.rfind("GET /v1/devices: the phone did not answer: Failed to connect", 0), 0u)
      << checks[0].message;
  EXPECT_EQ(checks[1], (heartbeat::DoctorCheck{
                           R"(no transcriber "nope" in this build; compiled: ["whisper-cli", "auto", "parakeet", "whisper", "routed"])",
                           "speech_backend", "fail"}));
}
