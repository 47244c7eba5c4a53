/*
 * Plays a drag on a node's paint canvas through the pointer interface of the application's window.
 * `native_drag` asks the page where the canvas is, `drag_points` turns fractions of it into
 * viewport points, and these go out one by one as press, motions and release. The bounds are read
 * once and every point is mapped before the first event, so a missing canvas or a bad point fails
 * while the page is still untouched. One deadline covers the whole drag.
 */
#include "qualification/native_drag.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "core/error.hpp"
#include "core/json_members.hpp"

namespace tessary::qualification {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* CANVAS_OUTSIDE = "Combined drawing canvas is not wholly inside its owned native viewport";
constexpr const char* PAST_DEADLINE = "Native input exceeded its original deadline";

// A finite number member, or nothing.
std::optional<double> number_of(const core::Json& object, std::string_view key) {
  const core::Json* found = core::find_member(object, key);
  if (found == nullptr || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

}  // namespace

std::string paint_canvas_bounds_script(std::string_view node_id) {
  // The id travels as a JSON string literal, never spliced as code; the node
  // is found by comparing data ids, not through a selector built from it.
  const std::string id = core::to_compact_json(core::Json(std::string(node_id)), core::JsonEscaping::ascii);
  // The expression answers null for a missing node as well as for a node without the canvas;
  // `drag_points` refuses both because null is not an object.
  return "(() => { const id = " + id +
         ";\n"
         "  const node = Array.from(document.querySelectorAll('[data-id]')).find((e) => e.dataset.id === id);\n"
         "  const canvas = node ? node.querySelector('canvas.cp-paint-surface') : null;\n"
         "  if (!canvas) return null;\n"
         "  const r = canvas.getBoundingClientRect();\n"
         "  return {x: r.x, y: r.y, width: r.width, height: r.height,\n"
         "          viewport_width: window.innerWidth, viewport_height: window.innerHeight};\n"
         "})()";
}

std::vector<ViewportPoint> drag_points(const core::Json& bounds, std::span<const CanvasFraction> points) {
  if (!bounds.is_object()) throw RuntimeError(CANVAS_OUTSIDE);
  const auto x = number_of(bounds, "x");
  const auto y = number_of(bounds, "y");
  const auto width = number_of(bounds, "width");
  const auto height = number_of(bounds, "height");
  const auto viewport_width = number_of(bounds, "viewport_width");
  const auto viewport_height = number_of(bounds, "viewport_height");
  if (!x || !y || !width || !height || !viewport_width || !viewport_height) throw RuntimeError(CANVAS_OUTSIDE);
  // The canvas may touch the viewport's edge: x 600 with width 200 passes in a viewport 800 wide,
  // x 601 does not.
  if (*width < MIN_DRAG_CANVAS || *height < MIN_DRAG_CANVAS || *x < 0 || *y < 0 || *x + *width > *viewport_width ||
      *y + *height > *viewport_height) {
    throw RuntimeError(CANVAS_OUTSIDE);
  }
  std::vector<ViewportPoint> mapped;
  mapped.reserve(points.size());
  for (const CanvasFraction& point : points) {
    // Written as a negated range test so that a NaN fraction, which fails every comparison, is
    // refused too.
    if (!(point.u >= 0 && point.u <= 1 && point.v >= 0 && point.v <= 1)) {
      throw ValueError("A drag point lies outside its canvas.");
    }
    // With x 100 and width 400, a u of 0.25 lands at 100 + 0.25 * 400 = 200.
    mapped.push_back({*x + point.u * *width, *y + point.v * *height});
  }
  return mapped;
}

void native_drag(NativePointerWindow& window, std::string_view node_id, std::span<const CanvasFraction> points,
                 Clock::time_point deadline) {
  if (points.size() < 2) throw ValueError("A drag needs at least two points.");
  if (Clock::now() >= deadline) throw RuntimeError(PAST_DEADLINE);
  const std::vector<ViewportPoint> mapped =
      drag_points(window.evaluate(paint_canvas_bounds_script(node_id), deadline), points);
  for (std::size_t index = 0; index < mapped.size(); ++index) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) throw RuntimeError(PAST_DEADLINE);
    // Three points give press, motion, release; two give press and release with no motion between.
    // The size check at the top rules out a single point, which would be a press without a
    // release.
    const PointerPhase phase = index == 0                   ? PointerPhase::press
                               : index + 1 == mapped.size() ? PointerPhase::release
                                                            : PointerPhase::motion;
    window.send_pointer(phase, mapped[index], std::min(deadline, now + MAX_POINTER_STEP_WAIT));
    // The steps are 40 ms apart, as a hand's would be; after the release
    // there is nothing left to space.
    if (index + 1 < mapped.size()) std::this_thread::sleep_until(std::min(deadline, Clock::now() + DRAG_STEP_PAUSE));
  }
}

}  // namespace tessary::qualification
