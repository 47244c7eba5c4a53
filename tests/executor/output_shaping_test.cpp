/*
 * Checks how a handler's return value becomes the outputs of its node. named_output first settles
 * which declared port each value belongs to, and output_values then turns such a mapping into a
 * list of values per port, refusing values that do not suit the port's type. runtime_type is also
 * tested alone, one value at a time, and source_filename separately, as it only derives a display
 * name from a value. The tests are mostly tables whose expected errors are compared by exact text.
 */
#include "executor/output_shaping.hpp"

#include <limits>

#include "support/executor_test_support.hpp"

namespace tessary::executor {
namespace {

using namespace testing;

// Keeps the entries in the order they are written, which the expected key strings depend on.
Value mapping(std::initializer_list<std::pair<const char*, Value>> entries) {
  Mapping out;
  for (const auto& [key, value] : entries) out.set(key, value);
  return Value(out);
}

// Joins the names in stored order without sorting, so a result of "b,a" shows that the handler's
// own order was kept.
std::string keys_of(const Mapping& named) {
  std::string out;
  for (const auto& [key, value] : named.items) out += (out.empty() ? "" : ",") + key;
  return out;
}

TEST(NamedOutput, AcceptsMappingsBareValuesAndTheAllowedPartialSets) {
  // With one declared output a bare value needs no role: "x" goes to image.
  const auto single = define("single", {}, {port("image", PortType::IMAGE)});
  const auto two = define("two", {}, {port("a", PortType::TEXT), port("b", PortType::TEXT)});
  const auto model3d =
      define("test_3d", {}, {port("model", PortType::MODEL_3D), port("image", PortType::IMAGE)}, {}, [](auto& f) {
        // Names the port that receives a bare value when several outputs are declared; without it,
        // a bare value is refused.
        f.bare_value_output = "model";
        // Lets the model be returned without the image. The reverse is not listed, so an image
        // alone fails with "missing model".
        f.partial_outputs = {{"model"}};
      });
  const auto source =
      define("test_source", {}, {port("image", PortType::IMAGE), port("mask", PortType::MASK)}, {}, [](auto& f) {
        f.bare_value_output = "image";
        f.partial_outputs = {{"image"}};
      });
  // Has a partial set but no bare value output: the two roles are independent of each other.
  const auto flipper = define("test_flipper", {}, {port("image", PortType::IMAGE), port("index", PortType::NUMBER)}, {},
                              [](auto& f) { f.partial_outputs = {{"image"}}; });
  const auto reference =
      define("test_reference", {}, {port("references", PortType::REFERENCES), port("image", PortType::IMAGE)}, {},
             [](auto& f) { f.partial_outputs = {{"references"}}; });
  const auto capture =
      define("test_capture", {},
             {port("image", PortType::IMAGE), port("video", PortType::VIDEO), port("references", PortType::REFERENCES)},
             {}, [](auto& f) {
               // A partial set counts only when it is complete. With references alone it does not
               // match, and the error then measures against all declared outputs, naming both
               // image and video as missing.
               f.partial_outputs = {{"references", "video"}};
             });
  const struct {
    // Refers to the local definitions above, so the table cannot be used beyond their lifetime.
    const NodeDefinitionPtr& definition;
    Value value;
    // One field serves both outcomes. For outputs a and b, a mapping of a and z gives "missing b;
    // unknown z"; several unknown names are listed sorted, so y and c come out as "c, y".
    std::string result;  // the keys, or the error message
  } cases[] = {
      {single, Value("x"), "image"},
      {two, mapping({{"b", Value(1)}, {"a", Value(2)}}), "b,a"},
      {two, Value("x"), "Handlers with multiple outputs must return a mapping"},
      {two, mapping({{"a", Value(1)}, {"z", Value(2)}}), "Handler outputs are invalid: missing b; unknown z"},
      {two, mapping({{"a", Value(1)}}), "Handler outputs are invalid: missing b"},
      {two, mapping({{"a", Value(1)}, {"b", Value(2)}, {"y", Value(3)}, {"c", Value(4)}}),
       "Handler outputs are invalid: unknown c, y"},
      {model3d, Value("m"), "model"},
      {model3d, mapping({{"model", Value(1)}}), "model"},
      {model3d, mapping({{"image", Value(1)}}), "Handler outputs are invalid: missing model"},
      {source, Value("i"), "image"},
      {source, mapping({{"image", Value(1)}}), "image"},
      {source, mapping({{"mask", Value(1)}}), "Handler outputs are invalid: missing image"},
      {flipper, mapping({{"image", Value(1)}}), "image"},
      {reference, mapping({{"references", Value(1)}}), "references"},
      {capture, mapping({{"references", Value(1)}, {"video", Value(2)}}), "references,video"},
      {capture, mapping({{"references", Value(1)}}), "Handler outputs are invalid: missing image, video"},
      {capture, Value("c"), "Handlers with multiple outputs must return a mapping"},
      {single, Value(frozen(R"({"image": 1})")), "image"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = keys_of(named_output(*c.definition, c.value));
    } catch (const HandlerOutputError& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.result) << c.definition->type_id();
    // A mapping's names are checked alike without building the outputs.
    if (const auto* given = c.value.get_if<Mapping>()) {
      // Starts as the given names, so if nothing is thrown it equals the string expected from
      // named_output; an error replaces it with the message.
      std::string checked = keys_of(*given);
      try {
        check_output_names(*c.definition, *given);
      } catch (const HandlerOutputError& error) {
        checked = error.what();
      }
      EXPECT_EQ(checked, c.result) << c.definition->type_id();
    }
  }
}

TEST(NamedOutput, OutputRolesNameDeclaredOutputs) {
  const std::vector<PortSchema> outputs{port("model", PortType::MODEL_3D), port("image", PortType::IMAGE)};
  // The second fault hides the undeclared name behind a valid set and a valid name, so checking
  // only the first entry would miss it.
  const std::vector<std::function<void(NodeDefinition::Fields&)>> faulty{
      [](auto& f) { f.bare_value_output = "mesh"; },
      [](auto& f) {
        f.partial_outputs = {{"model"}, {"image", "mesh"}};
      },
  };
  for (const auto& edit : faulty) {
    EXPECT_THROW(
        {
          try {
            // The error comes from defining the node, before any handler could run with a role
            // that points nowhere.
            define("test_3d", {}, outputs, {}, edit);
          } catch (const ValueError& error) {
            EXPECT_STREQ(error.what(), "Output roles must name declared outputs");
            // Rethrown so that EXPECT_THROW still sees it; the inner catch is there because that
            // macro checks the type but not the message.
            throw;
          }
        },
        ValueError);
  }
}

TEST(RuntimeType, AcceptsTheValuesOfEachPortType) {
  image_io::Model3DResult model{"/m.glb", digest_of('e'), "m", "fal", "trellis", "glb", 1};
  const Value image = image_value("x");
  const Value clip = test_clip().to_value();
  // A double by type but still refused for a number port, so finding a numeric type is not
  // sufficient.
  const Value nan(std::numeric_limits<double>::quiet_NaN());
  // Some limits are easy to miss: a boolean is not a number, and a path string suits IMAGE but not
  // MEDIA. REFERENCES takes one image, an empty list or a list of images, yet a single string in
  // the list spoils it. A LORA url may have spaces around it but must hold something besides
  // spaces.
  const struct {
    PortType type;
    Value value;
    bool fits;
  } cases[] = {
      {PortType::VIDEO, clip, true},
      {PortType::VIDEO, image, false},
      {PortType::MEDIA, clip, true},
      {PortType::MEDIA, image, true},
      {PortType::MEDIA, Value("/a.png"), false},
      {PortType::TEXT, Value("t"), true},
      {PortType::TEXT, Value(1), false},
      {PortType::NUMBER, Value(1), true},
      {PortType::NUMBER, Value(1.5), true},
      {PortType::NUMBER, Value(true), false},
      {PortType::NUMBER, nan, false},
      {PortType::IMAGE, Value(core::Path{"/a.png"}), true},
      {PortType::IMAGE, Value("/a.png"), true},
      {PortType::IMAGE, image, true},
      {PortType::IMAGE, Value(1), false},
      {PortType::MASK, image, true},
      {PortType::REFERENCES, Value(core::List{}), true},
      {PortType::REFERENCES, Value(core::List{image, image}), true},
      {PortType::REFERENCES, Value(core::List{image, Value("x")}), false},
      {PortType::REFERENCES, image, true},
      {PortType::MEDIA_COLLECTION, value_of(R"({"items": []})"), true},
      {PortType::MEDIA_COLLECTION, value_of(R"({"items": 3})"), false},
      {PortType::LORA, value_of(R"({"url": " https://x "})"), true},
      {PortType::LORA, value_of(R"({"url": "  "})"), false},
      {PortType::LORA, value_of(R"({"url": null})"), false},
      {PortType::MODEL_3D, model.to_value(), true},
      {PortType::MODEL_3D, image, false},
      {PortType::ANY, Value(0), true},
      {PortType::PALETTE, Value(), false},
  };
  for (const auto& c : cases) {
    // The video port is declared many and still accepts a single clip, because runtime_type judges
    // one item and not the whole list.
    const auto p = port("out", c.type, {.many = c.type == PortType::VIDEO});
    const Outcome expected =
        c.fits ? Outcome{}
               : Outcome{"TypeError", "Port out requires a " + std::string(graph::to_text(c.type)) + " value"};
    EXPECT_EQ(outcome_of([&] { runtime_type(p, c.value); }), expected) << graph::to_text(c.type);
  }
}

TEST(OutputValues, ShapesEveryDeclaredPort) {
  image_io::Model3DResult model{"/m.glb", digest_of('e'), "m", "fal", "trellis", "glb", 1};
  const auto definition = define("shape", {},
                                 {port("images", PortType::IMAGE, {.many = true}), port("count", PortType::NUMBER),
                                  port("model", PortType::MODEL_3D), port("note", PortType::TEXT)});
  Mapping named;
  named.set("images", Value(core::Tuple{{image_value("a"), image_value("b")}}));
  named.set("count", Value(2));
  // The port is not declared many, but a tuple holding one model still yields that one model.
  named.set("model", Value(core::Tuple{{model.to_value()}}));
  // An undeclared name is dropped here without an error; refusing it is the job of the name check.
  named.set("extra", Value("dropped"));
  const OutputValues values = output_values(*definition, named);
  // There is one entry per declared port, in declared order. The note port got no value and still
  // has its entry, with an empty list.
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0].second.size(), 2u);
  EXPECT_EQ(values[1].second, std::vector<Value>{Value(2)});
  EXPECT_EQ(values[2].second, std::vector<Value>{model.to_value()});
  EXPECT_EQ(values[3].first, "note");
  EXPECT_TRUE(values[3].second.empty());

  // Text and paths are not accepted as lists for a many port. A real list passes that step and
  // then fails on its item, with the error of the port's type.
  const struct {
    const char* port;
    Value value;
    Outcome outcome;
  } failures[] = {
      {"images", Value("text"), {"HandlerOutputError", "Output images must be a list"}},
      {"images", Value(core::Path{"/a"}), {"HandlerOutputError", "Output images must be a list"}},
      {"count", Value(true), {"TypeError", "Port count requires a Number value"}},
      {"images", Value(core::List{Value(3)}), {"TypeError", "Port images requires a Image value"}},
  };
  for (const auto& f : failures) {
    // Gives only the port under test; absent ports raise nothing, so the error can only come from
    // this one.
    Mapping one;
    one.set(f.port, f.value);
    EXPECT_EQ(outcome_of([&] { output_values(*definition, one); }), f.outcome) << f.port;
  }
}

TEST(SourceFilename, FirstMatchingRuleWins) {
  // In a mapping an empty source_filename is passed over, and filename comes before name:
  // "dir/b.jpg" wins over "n" and loses its folder, giving "b.jpg". A plain string is not read as
  // a path, so it has no name, while a core::Path does.
  const struct {
    Value value;
    std::optional<std::string> name;
  } cases[] = {
      {test_clip().to_value(), "raw.mov"},
      {Value(core::Path{"/photos/trip/a.png"}), "a.png"},
      {value_of(R"({"source_filename": "", "filename": "dir/b.jpg", "name": "n"})"), "b.jpg"},
      {value_of(R"({"name": "only-name"})"), "only-name"},
      {value_of(R"({"other": "x"})"), std::nullopt},
      {image_value("folder/sub/c.webp"), "c.webp"},
      {image_value(""), std::nullopt},
      {Value("plain text"), std::nullopt},
      {Value(3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(source_filename(c.value), c.name) << c.name.value_or("(none)");

  // A clip without an original file falls back to its name.
  media::Clip::Fields fields = test_clip().fields();
  // Emptying the metadata is the only change to the clip that gave "raw.mov" in the table, so that
  // name must come from there.
  fields.meta = frozen(R"({})");
  EXPECT_EQ(source_filename(media::Clip(fields).to_value()), "clip one");
}

}  // namespace
}  // namespace tessary::executor
