// The fal image model tables and argument rules: reference capacities,
// Seedream ids and arguments, LoRA weights and their address rule, and the
// size, resolution and colour conversions.
#include "providers/fal_image_arguments.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/text_rules.hpp"
#include "providers/fal_extended_models.hpp"
#include "providers/fal_model_table.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_support.hpp"

namespace tessary::providers {
namespace {

using core::Json;
using test::params_of;

// The reference points into the object that packaged_provider_models() gives access to, so it is
// valid only while that object is kept alive elsewhere.
const FalExtendedModels& extended() { return *test::packaged_provider_models()->fal_extended; }

TEST(FalImageArguments, EditorReferenceCapacities) {
  struct Case {
    const char* model;
    std::int64_t count;
    const char* message;  // empty: accepted
  };
  // The count leaves out the primary image, so a capacity of 0 still allows editing one picture. A
  // model without a known limit accepts even 500, and so does a name that is in no table.
  const Case cases[] = {
      {"xai/grok-imagine-image/edit", 2, ""},
      {"xai/grok-imagine-image/edit", 3,
       "xai/grok-imagine-image/edit accepts at most 2 additional references after the primary image. Disconnect the "
       "unavailable References sockets."},
      {"fal-ai/flux-pro/kontext", 1,
       "fal-ai/flux-pro/kontext accepts at most 0 additional references after the primary image. Disconnect the "
       "unavailable References sockets."},
      {"fal-ai/qwen-image-edit-2511", 500, ""},
      {"fal-ai/firered-image-edit", 500, ""},
      {"seedream-v4", 9, ""},
      {"seedream-v4", 10,
       "seedream-v4 accepts at most 9 additional references after the primary image. Disconnect the unavailable "
       "References sockets."},
      {"no-such-model", 500, ""},
  };
  for (const auto& c : cases) {
    // An accepted row yields an empty message, which lets one comparison cover both outcomes.
    EXPECT_EQ(test::message_of([&] { validate_fal_image_editor_references(extended(), c.model, c.count); }), c.message)
        << c.model << " " << c.count;
  }
  EXPECT_EQ(fal_image_editor_reference_capacity(extended(), "fal-ai/flux-2-pro/edit"), 8);
  // No value means no known limit, which differs from a capacity of 0. An unlimited model and an
  // unknown one look the same here.
  EXPECT_EQ(fal_image_editor_reference_capacity(extended(), "fal-ai/qwen-image-edit-2511"), std::nullopt);
  EXPECT_EQ(fal_image_editor_reference_capacity(extended(), "unknown"), std::nullopt);

  // Every extended edit model is in the table with its own capacity, and a
  // capacity of one reads in the singular.
  const auto rows = fal_image_editor_reference_capacities(extended());
  for (const auto& [model, capacity] : extended().reference_capacities()) {
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.model == model; });
    // An assertion and not an expectation, so a missing model ends the test with its name in the
    // output.
    ASSERT_NE(row, rows.end()) << model;
    // Two references are one too many for a capacity of one, which forces the message whose
    // wording is checked.
    if (capacity == 1) {
      EXPECT_NE(test::message_of([&] {
                  validate_fal_image_editor_references(extended(), model, 2);
                }).find("at most 1 additional reference after"),
                std::string::npos);
    }
  }
}

TEST(FalImageArguments, SeedreamIdsAndFormats) {
  struct IdCase {
    const char* value;
    const char* id;
  };
  // Endpoint paths are recognised with or without the "fal-ai/" prefix and lead to the short id.
  // Empty text gives the default model, and anything else, such as the upscale path, comes back
  // unchanged.
  const IdCase ids[] = {
      {"fal-ai/bytedance/seedream/v4.5/text-to-image", "seedream-v4.5"},
      {"bytedance/seedream/v5/pro/edit", "seedream-v5-pro"},
      {"fal-ai/bytedance/seedream/v5/lite/edit", "seedream-v5-lite"},
      {"bytedance/seedream/v4/text-to-image", "seedream-v4"},
      {"", "seedream-v5-lite"},
      {"nano-banana-2", "nano-banana-2"},
      {"bytedance/seedream/v4/upscale", "bytedance/seedream/v4/upscale"},
  };
  for (const auto& c : ids) EXPECT_EQ(seedream_model_id(std::string_view(c.value)), c.id) << c.value;
  // An absent value gives the same default as empty text.
  EXPECT_EQ(seedream_model_id(nullptr), "seedream-v5-lite");
  // Pins the size of the table, so adding or removing an alias has to be done here too.
  EXPECT_EQ(seedream_model_aliases().size(), 16U);
  for (const auto& [alias, id] : seedream_model_aliases()) {
    const FalModel* row = fal_model(id);
    ASSERT_NE(row, nullptr) << id;
    // The ending of the alias decides which of the model's two routes it has to agree with.
    const std::string endpoint(alias.ends_with("/edit") ? row->image_route : row->text_route);
    // An alias may differ from the real endpoint only by the "fal-ai/" prefix, and the prefix may
    // be on either side.
    EXPECT_TRUE(alias == endpoint || alias == "fal-ai/" + endpoint || "fal-ai/" + alias == endpoint) << alias;
  }

  struct FormatCase {
    const char* model;
    core::Value requested;
    const char* format;
  };
  // Only the v5 pro model takes up a request for JPEG, in any letter case and also under its full
  // path. An unlisted format, another model or no request at all gives png.
  const FormatCase formats[] = {{"seedream-v5-pro", core::Value("JPEG"), "jpeg"},
                                {"seedream-v5-pro", core::Value("webp"), "png"},
                                {"bytedance/seedream/v5/pro/text-to-image", core::Value("jpeg"), "jpeg"},
                                {"seedream-v4", core::Value("jpeg"), "png"},
                                {"seedream-v5-pro", core::Value(), "png"}};
  for (const auto& c : formats) {
    EXPECT_EQ(seedream_provider_format(c.model, &c.requested), c.format) << c.model;
  }
}

TEST(FalImageArguments, SeedreamArguments) {
  struct Case {
    const char* model;
    const char* params;
    const char* arguments;
  };
  // Unsupported settings are replaced, not refused. For v5 pro "auto_4K" becomes "auto_1K", for v5
  // lite 9 images become 6, and for v4 the "turbo" mode becomes "standard". A count of 0 is raised
  // to 1. A seed appears only in the v4 row: v5 lite drops its 5, and -1 is not sent. The unknown
  // model still gets a full set of arguments, with "auto" turned into "auto_2K".
  const Case cases[] = {
      {"seedream-v5-pro", R"({"seedream_image_size": "auto_4K", "output_format": "JPEG"})",
       R"({"prompt": "a cat", "image_size": "auto_1K", "num_images": 1, "sync_mode": false,
           "enable_safety_checker": true, "output_format": "jpeg"})"},
      {"seedream-v5-lite", R"({"num_images": 9, "seed": 5, "seedream_image_size": "auto_3K"})",
       R"({"prompt": "a cat", "image_size": "auto_3K", "num_images": 6, "sync_mode": false,
           "enable_safety_checker": true, "max_images": 1})"},
      {"seedream-v4", R"({"seedream_enhance_prompt_mode": "turbo", "seed": 7, "sync_mode": true,
                         "seedream_image_size": "square"})",
       R"({"prompt": "a cat", "image_size": "square", "num_images": 1, "sync_mode": true,
           "enable_safety_checker": true, "max_images": 1, "seed": 7, "enhance_prompt_mode": "standard"})"},
      {"fal-ai/bytedance/seedream/v4.5/edit", R"({"seed": -1, "num_images": 0, "enable_safety_checker": false})",
       R"({"prompt": "a cat", "image_size": "auto_4K", "num_images": 1, "sync_mode": false,
           "enable_safety_checker": false, "max_images": 1})"},
      {"some-model", R"({"seedream_image_size": "auto"})",
       R"({"prompt": "a cat", "image_size": "auto_2K", "num_images": 1, "sync_mode": false,
           "enable_safety_checker": true, "max_images": 1})"},
  };
  for (const auto& c : cases) {
    const Json arguments = seedream_arguments(c.model, params_of(c.params), "  a cat \n");
    // The expected text is parsed and written again to remove its layout. What remains to compare
    // is the values and the order of the fields.
    EXPECT_EQ(core::to_compact_json(arguments), core::to_compact_json(core::parse_json(c.arguments))) << c.model;
  }
  const std::vector<std::string> urls{"https://v3.fal.media/a.png"};
  // The URLs are passed by pointer. The rows above pass none, and their expected arguments have no
  // image_urls field at all.
  const Json with_images = seedream_arguments("seedream-v4", params_of("{}"), "x", &urls);
  EXPECT_EQ(with_images["image_urls"], Json::array({"https://v3.fal.media/a.png"}));
}

// The defaults describe an adapter that "fal-ai/flux-lora" accepts, so a row in the tables below
// needs to name only the part it changes.
core::Value lora(std::string_view url, std::string_view family = "flux1-dev", core::Value scale = core::Value(1.0)) {
  core::Mapping descriptor;
  descriptor.set("url", core::Value(std::string(url)));
  descriptor.set("compatibility", core::Value(std::string(family)));
  descriptor.set("scale", std::move(scale));
  return core::Value(std::move(descriptor));
}

// Passes one descriptor as the connected input, with empty params, and returns either the weights
// as JSON or the refusal. Both kinds of row can then share one table.
std::string lora_outcome(const core::Value& descriptor, std::string_view model = "fal-ai/flux-lora") {
  core::Mapping inputs;
  inputs.set("lora", descriptor);
  try {
    return core::to_compact_json(fal_lora_weights(core::Mapping(), model, &inputs));
  } catch (const ValueError& error) {
    return error.what();
  }
}

TEST(FalImageArguments, LoraDescriptors) {
  // Every address problem gives this one message, whether it lies in the scheme, the user name,
  // the fragment or the host.
  constexpr const char* PUBLIC = "LoRA 1 requires a public HTTPS URL without credentials or fragments.";
  struct Case {
    core::Value descriptor;
    std::string expected;
  };
  // In accepted rows the URL loses its outer blanks and its scheme is put in lower case, while
  // host, port and query stay as typed. The family is matched without regard to blanks or case. A
  // scale is rounded to six places, so 1/3 becomes 0.333333, but the range is checked first:
  // 2.0000001 would round to 2 and is still refused. Among the hosts, the short, hexadecimal and
  // single-number forms all spell the loopback address; 2130706433 is 127 x 16777216 + 1.
  const Case cases[] = {
      {lora("https://example.com/w.safetensors"), R"([{"path":"https://example.com/w.safetensors","scale":1.0}])"},
      {lora(" HTTPS://Example.COM:443/a/w.safetensors?x=1 ", " FLUX1-DEV ", core::Value(2)),
       R"([{"path":"https://Example.COM:443/a/w.safetensors?x=1","scale":2.0}])"},
      {lora("https://example.com/w", "flux1-dev", core::Value(1.0 / 3.0)),
       R"([{"path":"https://example.com/w","scale":0.333333}])"},
      {lora("https://example.com/w", "flux1-dev", core::Value(2.0000001)), "LoRA 1 scale must be between 0 and 2."},
      {lora("https://example.com/w", "flux1-dev", core::Value(-0.1)), "LoRA 1 scale must be between 0 and 2."},
      {lora("https://example.com/w", "flux1-dev", core::Value("lots")), "LoRA 1 scale must be between 0 and 2."},
      {lora("https://example.com/w", "flux1-dev", core::Value(std::nan(""))), "LoRA 1 scale must be between 0 and 2."},
      {lora("https://example.com/w", "flux1-kontext-dev"),
       "LoRA 1 is for flux1-kontext-dev, but fal-ai/flux-lora requires flux1-dev."},
      {lora("https://example.com/w", ""),
       "LoRA 1 is for an unknown model family, but fal-ai/flux-lora requires flux1-dev."},
      {core::Value("https://example.com/w"), "Add at least one compatible LoRA before running this model."},
      {core::Value(core::List{core::Value(3)}), "LoRA 1 is invalid."},
      {lora("https://user@example.com/w"), PUBLIC},
      {lora("https://user:pw@example.com/w"), PUBLIC},
      {lora("https://example.com/w#part"), PUBLIC},
      {lora("http://example.com/w"), PUBLIC},
      {lora("ftp://example.com/w"), PUBLIC},
      {lora("https:///w"), PUBLIC},
      {lora("example.com/w"), PUBLIC},
      {lora(""), PUBLIC},
      {lora("https://printer.local/w"), PUBLIC},
      {lora("https://localhost/w"), PUBLIC},
      {lora("https://LOCALHOST./w"), PUBLIC},
      {lora("https://a.localhost/w"), PUBLIC},
      {lora("https://127.0.0.1/w"), PUBLIC},
      {lora("https://127.1/w"), PUBLIC},
      {lora("https://0x7f000001/w"), PUBLIC},
      {lora("https://2130706433/w"), PUBLIC},
      {lora("https://10.1.2.3/w"), PUBLIC},
      {lora("https://192.168.1.1/w"), PUBLIC},
      {lora("https://169.254.169.254/latest"), PUBLIC},
      {lora("https://100.64.0.1/w"), PUBLIC},
      {lora("https://[::1]/w"), PUBLIC},
      {lora("https://[::ffff:127.0.0.1]/w"), PUBLIC},
      {lora("https://[::ffff:7f00:1]/w"), PUBLIC},
      {lora("https://[fe80::1%25eth0]/w"), PUBLIC},
      {lora("https://[fd00::1]/w"), PUBLIC},
      {lora("https://[2001:db8::1]/w"), PUBLIC},
      {lora("https://8.8.8.8/w"), R"([{"path":"https://8.8.8.8/w","scale":1.0}])"},
      {lora("https://[2606:4700::1111]/w"), R"([{"path":"https://[2606:4700::1111]/w","scale":1.0}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(lora_outcome(c.descriptor), c.expected) << core::text_form(c.descriptor);
}

TEST(FalImageArguments, LoraListOrderAndLimits) {
  core::Mapping inputs;
  inputs.set("lora", core::Value(core::List{lora("https://example.com/a"), lora("https://example.com/b")}));
  core::Mapping params;
  params.set("loras", core::Value(core::List{lora("https://example.com/c")}));
  // The connected descriptors come before those in params, giving a, b, c. The index of an adapter
  // in this list also sets its number in a refusal.
  const Json weights = fal_lora_weights(params, "fal-ai/flux-lora/image-to-image", &inputs);
  ASSERT_EQ(weights.size(), 3U);
  EXPECT_EQ(weights[0]["path"], "https://example.com/a");
  EXPECT_EQ(weights[2]["path"], "https://example.com/c");

  // The second descriptor is the one numbered in a refusal.
  params.set("loras", core::Value(core::List{lora("https://10.0.0.1/c")}));
  // Numbering runs on across both sources: the two connected adapters take 1 and 2, so the only
  // one in params is LoRA 3.
  EXPECT_EQ(test::message_of([&] { fal_lora_weights(params, "fal-ai/flux-lora", &inputs); }),
            "LoRA 3 requires a public HTTPS URL without credentials or fragments.");

  // Seventeen entries are one over the limit. Removing one below gives the largest list that
  // passes, so both sides of the boundary are covered.
  core::List many;
  for (int i = 0; i < 17; ++i) many.push_back(lora("https://example.com/w"));
  params.set("loras", core::Value(many));
  // With a null pointer for the connected inputs, only params is read.
  EXPECT_EQ(test::message_of([&] { fal_lora_weights(params, "fal-ai/flux-lora", nullptr); }),
            "A LoRA generation supports at most 16 adapters.");
  many.pop_back();
  params.set("loras", core::Value(many));
  EXPECT_EQ(fal_lora_weights(params, "fal-ai/flux-lora", nullptr).size(), 16U);
  // With no adapter from either source the model cannot run, so this is a refusal and not an empty
  // list.
  EXPECT_EQ(test::message_of([&] { fal_lora_weights(core::Mapping(), "fal-ai/flux-kontext-lora", nullptr); }),
            "Add at least one compatible LoRA before running this model.");
  // A model outside the LoRA table reads nothing.
  EXPECT_EQ(fal_lora_weights(params, "nano-banana-2", nullptr), Json::array());
}

TEST(FalImageArguments, AddressLiteralTable) {
  struct Case {
    const char* host;
    bool global;
  };
  // Several rows sit just beyond a reserved block: second octet 128 after the shared range that
  // ends at 127, and 32 after the private range that ends at 31. Others are global exceptions
  // inside a reserved block, such as the last octet 9 beside 1. An IPv6 address that carries an
  // IPv4 one is judged by what it carries: in the 64:ff9b rows, a00:1 holds the octets 10, 0, 0, 1
  // and is refused, while 808:808 holds four eights and passes.
  const Case cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"0.1.2.3", false},
      {"10.0.0.1", false},
      {"100.64.0.1", false},
      {"100.128.0.1", true},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"172.16.0.1", false},
      {"172.32.0.1", true},
      {"192.0.0.1", false},
      {"192.0.0.9", true},
      {"192.0.2.1", false},
      {"192.88.99.1", false},
      {"192.168.0.1", false},
      {"198.18.0.1", false},
      {"198.51.100.1", false},
      {"203.0.113.1", false},
      {"224.0.0.1", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"[::1]", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:10.0.0.1", false},
      {"64:ff9b::a00:1", false},
      {"64:ff9b::808:808", true},
      {"2001::1", false},
      {"2001:20::1", true},
      {"2001:db8::1", false},
      {"2002::1", false},
      {"2606:4700::1", true},
      {"3fff::1", false},
      {"fc00::1", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"::7f00:1", false},
      {"example.com", false},
      {"", false},
  };
  // False means only that the text is no global address literal. A host name such as the one in
  // the table gives false too, so callers have to treat names separately.
  for (const auto& c : cases) EXPECT_EQ(is_global_ip_literal(c.host), c.global) << c.host;
}

TEST(FalImageArguments, SizesAndResolutions) {
  const core::Value half("0.5k");
  // The pro model has no 0.5K and falls back to 1K, the same result as for an absent value below.
  // The other model keeps the request, with its letter put in upper case.
  EXPECT_EQ(fal_resolution("nano-banana-pro", &half), "1K");
  EXPECT_EQ(fal_resolution("nano-banana-2", &half), "0.5K");
  EXPECT_EQ(fal_resolution("nano-banana-pro", nullptr), "1K");
  const core::Value two("2k");
  EXPECT_EQ(fal_resolution("nano-banana-pro", &two), "2K");

  const std::pair<const char*, const char*> lora_sizes[] = {
      {"1:1", "square_hd"},      {"4:3", "landscape_4_3"}, {"3:4", "portrait_4_3"}, {"16:9", "landscape_16_9"},
      {"9:16", "portrait_16_9"}, {"auto", "square_hd"},    {"21:9", "square_hd"}};
  // An aspect without its own named size, here "auto" and "21:9", becomes "square_hd".
  for (const auto& [aspect, size] : lora_sizes) EXPECT_EQ(fal_lora_image_size(aspect), size) << aspect;

  struct Legacy {
    const char* aspect;
    bool editing;
    const char* model;
    const char* size;
  };
  // Only three sizes exist besides "auto", so 16:9 falls back to the square. "auto" itself depends
  // on model and task: "gpt-image-1.5" keeps it for an edit but gets the square for plain
  // generation, while "gpt-image-1" keeps it there.
  const Legacy legacy[] = {{"1:1", false, "gpt-image-1", "1024x1024"},    {"3:2", false, "gpt-image-1", "1536x1024"},
                           {"2:3", true, "gpt-image-1.5", "1024x1536"},   {"16:9", false, "gpt-image-1", "1024x1024"},
                           {"auto", false, "gpt-image-1.5", "1024x1024"}, {"auto", true, "gpt-image-1.5", "auto"},
                           {"auto", false, "gpt-image-1", "auto"}};
  for (const auto& c : legacy) EXPECT_EQ(fal_legacy_gpt_image_size(c.aspect, c.editing, c.model), c.size) << c.aspect;
}

TEST(FalImageArguments, RecraftColours) {
  // Length is checked before digits. Five characters therefore give this message whatever they
  // are, and the other one appears only for text of 3 or 6 characters.
  constexpr const char* LENGTH = "Palette color 1 must be a 3 or 6 digit HEX color.";
  constexpr const char* DIGITS = "Palette color 1 must be a valid HEX color.";
  // In the short form each digit is doubled, so "a" becomes "aa", which is 10 x 16 + 10 = 170.
  // Outer blanks and any number of leading # signs are removed first. The rows with signs and
  // prefixes have six characters and would get through a general number parser such as strtol,
  // which accepts "+f" and "0x" forms, so each character has to be checked by itself.
  const std::pair<const char*, std::string> cases[] = {
      {"#abc", R"({"r":170,"g":187,"b":204})"},
      {"##FFFFFF", R"({"r":255,"g":255,"b":255})"},
      {" E84A5F ", R"({"r":232,"g":74,"b":95})"},
      {"#12345", LENGTH},
      {"", LENGTH},
      {"#GGHHII", DIGITS},
      // A sign, a blank or a prefix inside a pair is no hexadecimal digit.
      {"-f0000", DIGITS},
      {"+f+f+f", DIGITS},
      {"0x0000", DIGITS},
      {"f ff f", DIGITS},
      // Lengths count characters: three letters of two bytes each are three
      // (invalid) digits, not six.
      {"\u00e9\u00e9\u00e9", DIGITS},
      {"\u00e9\u00e9", LENGTH},
  };
  for (const auto& [text, expected] : cases) {
    std::string outcome;
    try {
      // The label passed here opens the refusal, which is how the caller's numbering of the
      // palette reaches the user.
      outcome = core::to_compact_json(recraft_rgb(text, "Palette color 1"));
    } catch (const ValueError& error) {
      outcome = error.what();
    }
    EXPECT_EQ(outcome, expected) << text;
  }
}

}  // namespace
}  // namespace tessary::providers
