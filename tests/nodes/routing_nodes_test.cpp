/*
 * Runs the reroute and flipper handlers directly on hand-made inputs, then checks how the same
 * node types are declared in the registry. The fixture writes small pictures and wraps values
 * under a named input port, and each handler call gets its parameters and inputs from those
 * helpers. The handler tests cover index clamping, conversion to text, pass-through and the
 * messages for empty input. The declaration test covers routing, caching and parameter order.
 */
#include "nodes/routing_nodes.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "nodes/catalogue.hpp"
#include "support/node_handler_support.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Value;
using image_io::ImageResult;
using test::params_of;

class RoutingNodes : public test::NodeHandlerFixture {
 protected:
  // The pictures are 2, 3 and 4 pixels wide and differ in their last colour value (0, 30, 60), so
  // a wrong pick cannot pass as the right one.
  std::vector<ImageResult> three_images() {
    std::vector<ImageResult> out;
    for (int i = 0; i < 3; ++i) {
      const fs::path path = file("flip" + std::to_string(i) + ".png");
      test::write_picture(path, test::solid_picture(2 + i, 2, 10, 20, static_cast<std::uint8_t>(30 * i)));
      out.push_back(reference(path));
    }
    return out;
  }
  // Wraps the values as one list under a single port, the form in which the flippers receive their
  // connected items.
  static core::Mapping inputs_of(std::string_view port, const core::List& values) {
    core::Mapping inputs;
    inputs.set(std::string(port), Value(values));
    return inputs;
  }
};

// Three images allow indexes 0 to 2, so 7 is clamped to 2 and -4 to 0, while a null index falls
// back to the first image.
TEST_F(RoutingNodes, ImageFlipperPicksByTheClampedIndex) {
  const auto images = three_images();
  core::List values;
  for (const auto& image : images) values.push_back(image.to_value());
  const struct {
    Json index;
    std::size_t picked;
  } cases[] = {{0, 0}, {1, 1}, {7, 2}, {-4, 0}, {nullptr, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index.dump());
    auto node = context();
    const Value result =
        image_flipper_handler(node, params_of({{"selected_index", c.index}}), inputs_of("image", values));
    EXPECT_EQ(ImageResult::from_value(*result.as_mapping().find("image")), images[c.picked]);
    // Without a preview request the result has no bundled entry, not even an empty one.
    EXPECT_EQ(result.as_mapping().find("bundled"), nullptr);
  }
  // The bundled preview shows all three whatever the selection.
  auto node = context();
  // Index 2 is set along with the request, so a grid built from the selected image alone would
  // fail the size checks below.
  const Value bundled = image_flipper_handler(
      node, params_of({{"selected_index", 2}, {"bundled_preview_requested", true}}), inputs_of("image", values));
  const ImageResult grid = ImageResult::from_value(*bundled.as_mapping().find("bundled"));
  EXPECT_EQ(grid.width, 2 * 4);  // 2 rows (1.73 rounds to 2) of 2 columns, cells 4 x 2
  EXPECT_EQ(grid.height, 2 * 2);
}

// Clamping works as for images: index 5 with a single prompt still gives that prompt. The result
// is always read as text, so the integer 42 comes out as "42".
TEST_F(RoutingNodes, PromptFlipperTable) {
  const struct {
    core::List prompts;
    Json index;
    std::string picked;
  } cases[] = {
      {{Value("only")}, 5, "only"},
      {{Value("a"), Value("b"), Value("c")}, 1, "b"},
      {{Value("a"), Value()}, 1, ""},  // a null prompt is empty text
      {{Value("a"), Value(std::int64_t{42})}, 1, "42"},
  };
  for (const auto& c : cases) {
    auto node = context();
    EXPECT_EQ(
        prompt_flipper_handler(node, params_of({{"selected_index", c.index}}), inputs_of("text", c.prompts)).as_text(),
        c.picked);
  }
}

// The image flipper appears twice because a missing port and a port holding an empty list must
// give the same message.
TEST_F(RoutingNodes, EmptyInputsFailWithTheirMessages) {
  auto node = context();
  const struct {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { reroute_handler(node, {}, {}); }, "Connect a value to the Reroute input."},
      {[&] { virtual_reroute_handler(node, {}, {}); }, "Choose a rerouted node with an available output."},
      {[&] { image_flipper_handler(node, {}, {}); }, "Connect at least one image to Vuzuv Oruzedu."},
      {[&] { image_flipper_handler(node, {}, inputs_of("image", {})); },
       "Connect at least one image to Vuzuv Oruzedu."},
      {[&] { prompt_flipper_handler(node, {}, {}); }, "Connect at least one prompt to Prompt Flipper."},
  };
  // Only the message is compared, so a change of error type would go unnoticed here.
  for (const auto& c : cases) EXPECT_EQ(test::outcome_of(c.call).message, c.message);
  core::Mapping inputs;
  // Both reroute handlers read the port named "value" and pass the integer through with its type
  // kept.
  inputs.set("value", Value(std::int64_t{4}));
  EXPECT_EQ(reroute_handler(node, {}, inputs).as_int(), 4);
  EXPECT_EQ(virtual_reroute_handler(node, {}, inputs).as_int(), 4);
}

TEST(RoutingDeclarations, RolesAndCaching) {
  const auto registry = build_registry();
  const struct {
    const char* type;
    graph::ValueRouting routing;
    bool selects_text;
  } cases[] = {
      {"reroute", graph::ValueRouting::INPUT_VALUE, false},
      {"virtual_reroute", graph::ValueRouting::REFERENCED_OUTPUT, false},
      {"image_flipper", graph::ValueRouting::NONE, false},
      {"prompt_flipper", graph::ValueRouting::NONE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto definition = registry->get(c.type);
    EXPECT_EQ(definition->routing(), c.routing);
    EXPECT_EQ(definition->fields().selects_text_by_index, c.selects_text);
    // None of the four types may be cacheable, whatever its routing.
    EXPECT_FALSE(definition->cacheable());
  }
  // Collects names in declaration order. The vectors are compared whole, so moving a parameter
  // fails the test just as removing one does.
  const auto names = [&](const char* type) {
    std::vector<std::string> out;
    for (const auto& param : registry->get(type)->params()) out.push_back(param.name());
    return out;
  };
  const std::vector<std::string> bundled = {"bundled_preview_rows", "bundled_preview_color",
                                            "bundled_preview_requested", "bundled_preview_alpha_color"};
  // Each type lists its own parameters first and then the same four bundled preview parameters in
  // the same order.
  std::vector<std::string> flipper = {"selected_index"};
  flipper.insert(flipper.end(), bundled.begin(), bundled.end());
  std::vector<std::string> reference = {"images", "thumbnails_per_row"};
  reference.insert(reference.end(), bundled.begin(), bundled.end());
  EXPECT_EQ(names("image_flipper"), flipper);
  EXPECT_EQ(names("reference"), reference);
  EXPECT_EQ(registry->get("image_flipper")->find_param("bundled_preview_requested")->help_text(),
            "Execution-only flag derived from a connected Bundled Preview output.");
  EXPECT_EQ(registry->get("reference")->find_param("bundled_preview_color")->default_value(), Value("#17191f"));
}

}  // namespace
}  // namespace tessary::nodes
