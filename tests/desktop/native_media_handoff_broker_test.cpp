// The hand-off broker with a scripted clock, tokens and importer: offers
// never carry a path; grants are single-use, bounded, expire and are revoked
// with the document; files must be the ones captured; clipboard images are
// checked by their bytes, not their names.
#include "desktop/native_media_handoff_broker.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/byte_encoding.hpp"
#include "desktop/page_contract.hpp"
#include "sources/source_trust_store.hpp"
#include "support/test_support.hpp"

namespace tessary::desktop::native_media_handoff_broker_test {

using test::Outcome;

namespace fs = std::filesystem;
using core::Json;
using test::TempDir;

// The smallest GIF: one white pixel.
const std::string kGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x00\x00\x00\x00\x00,"
    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    43);

// Scripted surroundings for a broker. Member order matters: trust takes its file path from dir, so
// dir comes first. The lambdas hold this, so a Fixture must stay where it was built and outlive
// the brokers given its options; the tests declare it first for that reason.
struct Fixture {
  TempDir dir;
  sources::SourceTrustStore trust{dir / "linked-sources.json"};
  // The broker's clock in seconds, moved by hand. A grant captured at 100.0 has the 8000 ms of its
  // offer until 108.0.
  double now = 100.0;
  // Counts the tokens drawn from the default factory, which lets a test show that a refused
  // gesture drew none.
  int issued = 0;
  // One entry for each importer call, holding the paths the broker handed over, in call order.
  std::vector<std::vector<fs::path>> imported;
  // token_factory calls through this member instead of copying it, so a test can assign a new
  // function here after the broker has been built.
  std::function<std::string()> tokens = [this] { return "token-" + std::to_string(++issued); };
  NativeMediaHandoffOptions options() {
    return {
        .platform = "linux",
        .monotonic = [this] { return now; },
        .token_factory = [this] { return tokens(); },
        .managed_copy_importer =
            [this](const std::vector<fs::path>& paths) {
              // Recorded before the answer is made, so a test can check which path the broker
              // passed even after the file at that path is gone.
              imported.push_back(paths);
              std::vector<Json> out;
              for (const auto& path : paths) {
                // The size 7 matches neither the 6 bytes of "pixels" nor the 43 of the GIF, so a 7
                // in a result proves that it came from the importer and not from the captured
                // file.
                out.push_back(
                    {{"path", "/uploads/" + path.filename().string()}, {"source_kind", "imported"}, {"size_bytes", 7}});
              }
              return out;
            }};
  }
  // The default content is 6 bytes and no real image: for files given by path, the tests expect
  // the media kind to follow the extension.
  fs::path file(const std::string& name, std::string_view bytes = "pixels") {
    test::spit_with_parents(dir / name, bytes);
    return dir / name;
  }
};

// Turns a thrown error into its type name and message, so that one comparison with refusal()
// checks both.
Outcome outcome(const std::function<void()>& action) { return test::outcome_of(action); }
Outcome refusal(std::string message) { return {"NativeMediaHandoffError", std::move(message)}; }

// trusted and alt are Json, not bool, so that tests can send values of the wrong type. The name
// "x" differs from the file's own name, which shows that the names in results come from the path.
Json drop_event(const std::vector<std::string>& paths, Json trusted = true, Json alt = false) {
  Json files = Json::array();
  for (const auto& path : paths) files.push_back({{NATIVE_FILE_PATH_KEY, path}, {"name", "x"}});
  return {{"isTrusted", trusted}, {"altKey", alt}, {"dataTransfer", {{"files", files}}}};
}

Json paste_event(Json files) { return {{"isTrusted", true}, {"altKey", false}, {"clipboardData", {{"files", files}}}}; }

TEST(NativeMediaHandoffBrokerTest, AnOfferDescribesTheFilesWithoutTheirPaths) {
  Fixture f;
  NativeMediaHandoffBroker broker(f.trust, f.options());
  EXPECT_EQ(broker.state(), (Json{{"available", true},
                                  {"platform", "linux"},
                                  {"default_intent", "link-original"},
                                  {"managed_copy_modifier", "Alt"}}));
  const auto a = f.file("a.PNG");
  const auto clip = f.file("clip.mp4", "0123456789");
  // The third path reaches a.PNG again through a "." component. Paths are compared once resolved,
  // so three paths give two files, in the order of their first appearance. The upper-case
  // extension still counts as an image.
  const Json offer = broker.capture_paths({a.string(), clip.string(), (f.dir / "." / "a.PNG").string()}, "drop", false);
  EXPECT_EQ(
      core::to_compact_json(offer),
      R"({"available":true,"token":"token-1","origin":"drop","intent":"link-original","expires_in_ms":8000,)"
      R"("files":[{"name":"a.PNG","media_kind":"image","size":6},{"name":"clip.mp4","media_kind":"video","size":10}]})");
  // Redeeming the token is what reveals the paths; the offer above carried names, kinds and sizes
  // alone.
  const Json result = broker.consume("token-1");
  EXPECT_EQ(result["accepted"], true);
  // An assertion that stops the test, because indexing a const Json array past its end is
  // undefined.
  ASSERT_EQ(result["files"].size(), 2u);
  EXPECT_EQ(result["files"][0], (Json{{"path", sources::portable_path(a)},
                                      {"name", "a.PNG"},
                                      {"media_kind", "image"},
                                      {"size", 6},
                                      {"source_kind", "linked"}}));
  // Accepting a link-original grant also records the file in the trust store, so the store the
  // fixture shares with the broker now lists it.
  EXPECT_EQ(f.trust.linked_sources()->count(a.string()), 1u);
  EXPECT_EQ(outcome([&] { broker.consume("token-1"); }),
            refusal("Native media handoff token is invalid or has already been used."));
}

TEST(NativeMediaHandoffBrokerTest, CaptureRefusesTheWholeGesture) {
  Fixture f;
  NativeMediaHandoffBroker broker(f.trust, f.options());
  const auto a = f.file("a.png");
  f.file("notes.txt");
  fs::create_directory(f.dir / "folder.png");
  fs::create_symlink(a, f.dir / "link.png");
  fs::create_directory(f.dir / "real");
  f.file("real/inside.png");
  fs::create_symlink(f.dir / "real", f.dir / "linked-parent");
  // The same file 65 times. The limit counts the paths as given, before duplicates are folded: 65
  // copies are refused here, while 64 copies pass below and become one file.
  std::vector<std::string> sixty_five(64, a.string());
  sixty_five.push_back(a.string());
  struct Case {
    std::vector<std::string> paths;
    std::string origin;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{a.string()}, "clipboard", "Native media handoff origin is invalid."},
      {{}, "drop", "The native gesture contains no supported media files."},
      {sixty_five, "drop", "The native gesture contains too many media files."},
      {{a.string(), (f.dir / "notes.txt").string()},
       "drop",
       "A native media handoff contains an unsupported file type."},
      {{(f.dir / "link.png").string()}, "paste", "A native media handoff cannot use a symbolic link or junction."},
      {{(f.dir / "gone.png").string()}, "drop", "A native media handoff source is unavailable."},
      {{(f.dir / "folder.png").string()}, "drop", "A native media handoff source is not a regular file."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome([&] { broker.capture_paths(c.paths, c.origin, false); }), refusal(c.message));
  // The refusals come before a token is drawn, so the next offer would still be token-1.
  EXPECT_EQ(f.issued, 0);
  // 64 copies of one file are one file; a linked parent folder resolves.
  const auto offer = broker.capture_paths(std::vector<std::string>(64, a.string()), "drop", false);
  EXPECT_EQ(offer["files"].size(), 1u);
  // Taken as a managed copy so that the importer sees the path. A link as the last component is
  // refused, but one further up is followed, and the importer receives the path under real, not
  // under linked-parent.
  const auto through_link = broker.capture_paths({(f.dir / "linked-parent" / "inside.png").string()}, "drop", true);
  broker.consume(through_link["token"]);
  EXPECT_EQ(f.imported.back(), (std::vector<fs::path>{f.dir / "real" / "inside.png"}));

  // An unsupported platform turns the broker off, and a capture of a perfectly good file then
  // throws instead of returning an empty offer.
  NativeMediaHandoffBroker elsewhere(f.trust, {.platform = "freebsd"});
  EXPECT_FALSE(elsewhere.available());
  EXPECT_EQ(outcome([&] { elsewhere.capture_paths({a.string()}, "drop", false); }),
            refusal("Native media handoff is available only in packaged Kiv."));
}

TEST(NativeMediaHandoffBrokerTest, GrantsAreBoundedExpireAndFollowTheDocument) {
  Fixture f;
  NativeMediaHandoffBroker broker(f.trust, f.options());
  const auto a = f.file("a.png");
  // At most 16 grants stay open. The 17th capture pushes out the oldest, so token-1 is gone while
  // token-2 can still be redeemed. Eviction gives the same message as a token that was never
  // issued.
  for (int i = 0; i < 17; ++i) broker.capture_paths({a.string()}, "drop", false);
  EXPECT_EQ(outcome([&] { broker.consume("token-1"); }),
            refusal("Native media handoff token is invalid or has already been used."));
  broker.consume("token-2");

  broker.capture_paths({a.string()}, "paste", false);  // token-18
  // From 100.0 to 108.0 is exactly the lifetime, and the grant has already expired at that
  // instant: the end is not included. The failed attempt also removes the grant, so the second try
  // reports an invalid token and not an expired one.
  f.now += 8.0;
  EXPECT_EQ(outcome([&] { broker.consume("token-18"); }), refusal("Native media handoff token has expired."));
  EXPECT_EQ(outcome([&] { broker.consume("token-18"); }),
            refusal("Native media handoff token is invalid or has already been used."));

  broker.capture_paths({a.string()}, "drop", false);  // token-19
  EXPECT_EQ(broker.document_generation(), 0);
  // Each call moves the generation on by one, even the second, which comes with no new capture in
  // between. The clock has stood still since token-19 was issued, so its refusal comes from the
  // discard and not from its age.
  broker.discard_pending();
  broker.discard_pending();
  EXPECT_EQ(broker.document_generation(), 2);
  EXPECT_EQ(outcome([&] { broker.consume("token-19"); }),
            refusal("Native media handoff token is invalid or has already been used."));
  // The last argument is the document generation the gesture belongs to. The broker stands at 2,
  // so a gesture from generation 1 is turned away, while the same gesture marked 2 goes through
  // below.
  EXPECT_EQ(outcome([&] { broker.capture_paths({a.string()}, "drop", false, 1); }),
            refusal("The native media document changed. Try again."));
  broker.capture_paths({a.string()}, "drop", false, 2);
}

TEST(NativeMediaHandoffBrokerTest, TokensAtTheirLengthLimit) {
  Fixture f;
  NativeMediaHandoffBroker broker(f.trust, f.options());
  const auto a = f.file("a.png");
  // 256 characters is the longest token accepted; 257 and the empty string are refused below, both
  // when issued and when redeemed.
  f.tokens = [] { return std::string(256, 't'); };
  broker.capture_paths({a.string()}, "drop", false);
  EXPECT_EQ(outcome([&] { broker.capture_paths({a.string()}, "drop", false); }),
            refusal("Native media handoff token generation failed."));  // the same token again
  // The clash above did not replace or drop the first grant, which is still redeemable under the
  // shared token.
  EXPECT_EQ(broker.consume(std::string(256, 't'))["accepted"], true);
  for (const std::string& token : {std::string(257, 't'), std::string()}) {
    f.tokens = [token] { return token; };
    EXPECT_EQ(outcome([&] { broker.capture_paths({a.string()}, "drop", false); }),
              refusal("Native media handoff token generation failed."));
    EXPECT_EQ(outcome([&] { broker.consume(token); }),
              refusal("Native media handoff token is invalid or has already been used."));
  }
  // The default tokens: 43 URL-safe characters, never repeated.
  NativeMediaHandoffBroker random(f.trust, {.platform = "linux"});
  const std::string first = random.capture_paths({a.string()}, "drop", false)["token"];
  const std::string second = random.capture_paths({a.string()}, "drop", false)["token"];
  EXPECT_EQ(first.size(), 43u);
  EXPECT_NE(first, second);
  // Neither "=" padding nor "+" or "/" is in this set, so a token can stand in a URL without
  // escaping.
  EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

// A grant remembers which file was captured, not just its name, size or content. The comparison
// happens at redemption: both captures succeed, and the changes made after them are what consume
// refuses.
TEST(NativeMediaHandoffBrokerTest, AFileChangedSinceTheGestureIsRefused) {
  Fixture f;
  NativeMediaHandoffBroker broker(f.trust, f.options());
  const auto a = f.file("a.png");
  const auto b = f.file("b.png");
  broker.capture_paths({a.string()}, "drop", false);
  ::chmod(a.c_str(), 0640);  // the same content, a new status-change time
  broker.capture_paths({b.string()}, "drop", false);
  ::unlink(b.c_str());
  test::spit(b, "pixels");  // the same bytes, another file
  for (const char* token : {"token-1", "token-2"}) {
    EXPECT_EQ(outcome([&] { broker.consume(token); }),
              refusal("A native media handoff source changed before it was accepted."));
  }
}

TEST(NativeMediaHandoffBrokerTest, ManagedCopiesGoThroughTheImporter) {
  Fixture f;
  const auto a = f.file("a.png");
  NativeMediaHandoffBroker broker(f.trust, f.options());
  // The Alt key in the event selects the managed copy, as the state's managed_copy_modifier
  // announces.
  const Json offer = broker.capture_drop_event(drop_event({a.string()}, true, true));
  EXPECT_EQ(offer["intent"], "managed-copy");
  // Path, size and source_kind are the importer's answer; the name is that of the captured file.
  EXPECT_EQ(broker.consume(offer["token"])["files"][0], (Json{{"path", "/uploads/a.png"},
                                                              {"name", "a.png"},
                                                              {"media_kind", "image"},
                                                              {"size", 7},
                                                              {"source_kind", "imported"}}));

  auto options = f.options();
  options.managed_copy_importer = {};
  NativeMediaHandoffBroker without(f.trust, options);
  // A missing importer does not stop the capture. It is noticed when the grant is redeemed, so the
  // offer still comes back with a token.
  const Json second = without.capture_paths({a.string()}, "drop", true);
  EXPECT_EQ(outcome([&] { without.consume(second["token"]); }), refusal("Managed native media import is unavailable."));

  // The importer must return one entry for each file, and each must be an object with a non-empty
  // path and the source_kind "imported". These four break that in turn: no entry for one file, an
  // empty path, a linked kind, and an entry that is no object.
  for (const Json& bad : {Json::array(), Json::array({{{"path", ""}, {"source_kind", "imported"}}}),
                          Json::array({{{"path", "/x"}, {"source_kind", "linked"}}}), Json::array({"x"})}) {
    options.managed_copy_importer = [bad](const std::vector<fs::path>&) { return bad.get<std::vector<Json>>(); };
    NativeMediaHandoffBroker odd(f.trust, options);
    const Json grant = odd.capture_paths({a.string()}, "drop", true);
    EXPECT_EQ(outcome([&] { odd.consume(grant["token"]); }),
              refusal("Managed native media import returned an invalid result."));
  }
  // An importer's own error is replaced by the broker's message, so the system's text does not
  // reach the caller.
  options.managed_copy_importer = [](const std::vector<fs::path>&) -> std::vector<Json> {
    throw OSError("No space left on device");
  };
  NativeMediaHandoffBroker failing(f.trust, options);
  const Json grant = failing.capture_paths({a.string()}, "drop", true);
  EXPECT_EQ(outcome([&] { failing.consume(grant["token"]); }),
            refusal("Kiv could not publish the managed media copy."));
}

TEST(NativeMediaHandoffBrokerTest, GestureEventsAreTrustedAndCarryPaths) {
  Fixture f;
  const auto a = f.file("a.png");
  NativeMediaHandoffBroker broker(f.trust, f.options());
  // isTrusted must be the boolean true. Truthy values such as 1 or "true" are refused just like
  // false and null.
  for (const Json& trusted : {Json(false), Json(1), Json("true"), Json()}) {
    EXPECT_EQ(outcome([&] { broker.capture_drop_event(drop_event({a.string()}, trusted)); }),
              refusal("Native media handoff requires a trusted native gesture."));
  }
  // An event that is no object at all gets the same refusal instead of a JSON type error.
  EXPECT_EQ(outcome([&] { broker.capture_drop_event(Json::array()); }),
            refusal("Native media handoff requires a trusted native gesture."));
  Json no_paths = drop_event({});
  // An entry without the path key, one with an empty path and one that is not an object all count
  // as having no path, and with none left the drop is refused.
  no_paths["dataTransfer"]["files"] = Json::array({{{"name", "a.png"}}, {{NATIVE_FILE_PATH_KEY, ""}}, 3});
  EXPECT_EQ(outcome([&] { broker.capture_drop_event(no_paths); }),
            refusal("The drop did not contain native file paths."));
  // altKey is held to the same rule as isTrusted: "yes" is not the boolean true, so the default
  // intent stays.
  EXPECT_EQ(broker.capture_drop_event(drop_event({a.string()}, true, "yes"))["intent"], "link-original");

  // Set when the clipboard is read, to prove the order: an untrusted paste is refused before the
  // reader runs.
  bool read = false;
  const ClipboardReader reader = [&] {
    read = true;
    return std::vector<std::string>{a.string()};
  };
  Json untrusted = paste_event(Json::array());
  untrusted["isTrusted"] = false;
  EXPECT_EQ(outcome([&] { broker.capture_paste_event(untrusted, reader); }),
            refusal("Native media handoff requires a trusted native gesture."));
  EXPECT_FALSE(read);
  // The event lists no files, so the path comes from the reader. The last argument asks for a
  // managed copy, as the Alt key does for a drop.
  const Json pasted = broker.capture_paste_event(paste_event(Json::array()), reader, true);
  EXPECT_TRUE(read);
  EXPECT_EQ(pasted["origin"], "paste");
  EXPECT_EQ(pasted["intent"], "managed-copy");
  EXPECT_EQ(outcome([&] {
              broker.capture_paste_event(paste_event(Json::array()),
                                         []() -> std::vector<std::string> { throw RuntimeError("no display"); });
            }),
            refusal("The native clipboard could not be read."));
}

TEST(NativeMediaHandoffBrokerTest, ClipboardImageMetadataIsChecked) {
  Fixture f;
  NativeMediaHandoffBroker broker(f.trust, f.options());
  // With no paths from the clipboard, the broker falls back to the image metadata in the event
  // itself.
  const ClipboardReader empty = [] { return std::vector<std::string>(); };
  const auto image = [](Json name, Json size, Json type = "image/png") {
    return Json{{"name", name}, {"size", size}, {"type", type}};
  };
  const std::string longest(MAX_CLIPBOARD_IMAGE_NAME_LENGTH, 'n');
  // Both limits that still pass: a name of the greatest length and a size of 0.
  const Json good =
      broker.capture_paste_event(paste_event({image("a.png", 43), image(longest, 0, "image/gif")}), empty);
  EXPECT_EQ(good["clipboard_pixels"], true);
  // The flag comes first in the offer, which relies on Json keeping keys in the order they were
  // inserted.
  EXPECT_EQ(good.begin().key(), "clipboard_pixels");
  // Nobody asked for a copy here, but pasted pixels have no original file to link, so the intent
  // is a managed copy regardless.
  EXPECT_EQ(good["intent"], "managed-copy");
  EXPECT_EQ(good["files"].size(), 2u);

  // Sizes must be non-negative integers: true and 3.0 are refused although they could be
  // converted. The name with a NUL needs its length of 3 spelled out, or the string would end
  // after "a".
  const std::vector<Json> bad = {image(longest + "n", 1),
                                 image("", 1),
                                 image(std::string("a\0b", 3), 1),
                                 image("a.png", true),
                                 image("a.png", 3.0),
                                 image("a.png", -1),
                                 image("a.png", 1, "text/plain"),
                                 image(7, 1),
                                 Json("a.png")};
  for (const auto& entry : bad) {
    EXPECT_EQ(outcome([&] { broker.capture_paste_event(paste_event({entry}), empty); }),
              refusal("Clipboard image metadata is invalid."))
        << entry.dump();
  }
  // 65 valid entries, one over the limit. For clipboard images this reads as no supported files,
  // unlike the "too many" message for paths.
  Json sixty_five = Json::array();
  for (int i = 0; i < 65; ++i) sixty_five.push_back(image("a.png", 1));
  for (const Json& files : {Json::array(), sixty_five, Json("a.png")}) {
    EXPECT_EQ(outcome([&] { broker.capture_paste_event(paste_event(files), empty); }),
              refusal("The native gesture contains no supported media files."));
  }
}

TEST(NativeMediaHandoffBrokerTest, ClipboardImagesAreCheckedByTheirBytes) {
  Fixture f;
  NativeMediaHandoffBroker broker(f.trust, f.options());
  const ClipboardReader empty = [] { return std::vector<std::string>(); };
  const Json files = {{{"name", "x.png"}, {"size", kGif.size()}, {"type", "image/png"}}};
  const auto payload = [](std::string data, std::string name = "x.png") {
    return Json::array({{{"name", name}, {"data_base64", data}}});
  };

  std::string token = broker.capture_paste_event(paste_event(files), empty)["token"];
  // Redeemed without bytes, a clipboard grant is accepted but gives no path, because nothing has
  // been written that a path could name.
  EXPECT_EQ(broker.consume(token), (Json{{"accepted", true},
                                         {"origin", "paste"},
                                         {"intent", "managed-copy"},
                                         {"clipboard_pixels", true},
                                         {"files", {{{"name", "x.png"}, {"media_kind", "image"}, {"size", 43}}}}}));

  // GIF bytes named "x.png" are written and published as the GIF they are.
  token = broker.capture_paste_event(paste_event(files), empty)["token"];
  // The payload must repeat the name and the 43 bytes announced at the paste. The file is then
  // named after its position and the type found in its bytes, while the result keeps the page's
  // name for display.
  const Json published = broker.consume(token, payload(core::base64_encode(kGif)));
  EXPECT_EQ(published["files"][0]["path"], "/uploads/clipboard-1.gif");
  EXPECT_EQ(published["files"][0]["name"], "x.png");
  EXPECT_EQ(published["files"][0]["size"], 7);
  EXPECT_EQ(f.imported.back().at(0).filename(), "clipboard-1.gif");
  EXPECT_FALSE(fs::exists(f.imported.back().at(0)));  // the private folder is gone

  const std::string gif = core::base64_encode(kGif);
  const std::vector<Json> refused = {
      payload(core::base64_encode(kGif + "x")),            // another length
      payload(gif.substr(0, 20) + "\n" + gif.substr(20)),  // a line break
      payload(gif, "y.png"),                               // another name
      payload(core::base64_encode(std::string(43, 'z'))),  // not an image
      Json::array(),
  };
  // A new token for each payload, so that a refusal can come from the bytes alone and not from a
  // token already spent. The different causes all end in one message.
  for (const auto& bytes : refused) {
    token = broker.capture_paste_event(paste_event(files), empty)["token"];
    EXPECT_EQ(outcome([&] { broker.consume(token, bytes); }),
              refusal("Clipboard image import failed. Try pasting again."));
  }
  const auto a = f.file("a.png");
  token = broker.capture_paths({a.string()}, "drop", false)["token"];
  // The payload is a valid GIF; it is refused because the grant came from a dropped file.
  EXPECT_EQ(outcome([&] { broker.consume(token, payload(gif)); }),
            refusal("File handoffs cannot accept clipboard image bytes."));
}

TEST(NativeMediaHandoffBrokerTest, PixelPayloadsAtTheirCaps) {
  const auto item = [](std::string data) { return Json{{"name", "a.png"}, {"data_base64", std::move(data)}}; };
  // The cap applies to the encoded text of all images together: two halves reach it exactly and
  // pass, and one more "A" in the second is refused.
  const std::string half(MAX_PIXEL_ENCODED_BYTES / 2, 'A');
  EXPECT_EQ(validate_pixel_payload({item(half), item(half)}).size(), 2u);
  const struct {
    Json value;
    std::string message;
  } cases[] = {
      {Json::array({item(half), item(half + "A")}),
       "This clipboard image is too large. Save it as a file and drop it into Kiv."},
      {Json::array({item("AAA\xc3\xa9")}), "Clipboard image bytes must use base64 encoding."},
      {Json::array(), "Clipboard image bytes are missing or invalid."},
      {Json::object(), "Clipboard image bytes are missing or invalid."},
      {Json::array({{{"name", "a"}, {"data_base64", "A"}, {"extra", 1}}}), "Clipboard image payload is invalid."},
      {Json::array({{{"name", std::string(1025, 'n')}, {"data_base64", "A"}}}), "Clipboard image payload is invalid."},
      {Json::array({{{"name", "a"}, {"data_base64", 3}}}), "Clipboard image payload is invalid."},
  };
  // Called directly, these functions throw a ValueError that names the cause; the broker's consume
  // replaced it with its own error in the test above.
  for (const auto& c : cases)
    EXPECT_EQ(outcome([&] { validate_pixel_payload(c.value); }), (Outcome{"ValueError", c.message}));
  Json sixty_four = Json::array();
  for (int i = 0; i < 64; ++i) sixty_four.push_back(item("QQ=="));
  EXPECT_EQ(validate_pixel_payload(sixty_four).size(), 64u);
  sixty_four.push_back(item("QQ=="));
  EXPECT_EQ(outcome([&] { validate_pixel_payload(sixty_four); }),
            (Outcome{"ValueError", "Clipboard image bytes are missing or invalid."}));
  // "QQ==" is well-formed base64 for a single byte, as the 64 accepted items show, so this call
  // gets past the payload rules and is refused in the publishing step.
  EXPECT_EQ(outcome([&] {
              publish_clipboard_pixels({{"a.png", 1}}, Json::array({item("QQ==")}), {});
            }),
            (Outcome{"ValueError", "Clipboard image does not match its native gesture."}));
}

TEST(NativeMediaHandoffBrokerTest, RacingRedemptionsOfOneTokenGetItOnce) {
  Fixture f;
  NativeMediaHandoffBroker broker(f.trust, f.options());
  const auto a = f.file("a.png");
  for (int round = 0; round < 20; ++round) {
    // A managed copy, so the winner runs the importer. Its push into f.imported takes no lock and
    // relies on there being one winner a round, with the threads joined before the next.
    const std::string token = broker.capture_paths({a.string()}, "drop", true)["token"];
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // The threads hold token and accepted by reference, so they must be joined before the round
      // ends. The losers' refusal is caught; another kind of exception would leave the thread and
      // end the process.
      threads.emplace_back([&] {
        try {
          broker.consume(token);
          ++accepted;
        } catch (const NativeMediaHandoffError&) {
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(accepted.load(), 1);
  }
}

}  // namespace tessary::desktop::native_media_handoff_broker_test
