# The components whose implementation identity code can ask for by name
# (core/implementation_identity.hpp). List every file whose code or constants
# shape the component's results: headers with constant tables included.

# Normalising storyboard records, deriving their dynamic ports and resolving
# frame styles, and the board layout. The board renderer and the visible-bounds
# measurement join this component as they are written, so that the storyboard
# fingerprint moves whenever a board would draw differently.
tessary_implementation_component(storyboard_model
  src/graph/storyboard_ports.hpp
  src/graph/storyboard_ports.cpp
  src/creative/storyboard_document.hpp
  src/creative/storyboard_document.cpp
  src/creative/storyboard_layout.hpp
  src/creative/storyboard_layout.cpp
  src/core/value_shapes.hpp
  src/core/value_shapes.cpp)

# Drawing paint and mask documents: the rasteriser and its dabs, the brush
# ribbon, the raster cache, the documents' normalisation and the perspective
# pins applied with the mask, so cached paint results move with any of them.
tessary_implementation_component(paint_rendering
  src/creative/paint_raster.hpp
  src/creative/paint_raster.cpp
  src/creative/brush_ribbon.hpp
  src/creative/brush_ribbon.cpp
  src/creative/separable_gaussian.hpp
  src/creative/separable_gaussian.cpp
  src/creative/pixel_cache.hpp
  src/creative/pixel_cache.cpp
  src/creative/paint_document.hpp
  src/creative/paint_document.cpp
  src/creative/compositor_geometry.hpp
  src/creative/compositor_geometry.cpp)

# Colour ramps and what is built on them: the ramp document and evaluation,
# the ColorRamp and alpha kernels and handlers, and the declarations of the
# two nodes, whose versions carry this identity.
tessary_implementation_component(color_ramp_tools
  src/creative/color_ramp.hpp
  src/creative/color_ramp.cpp
  src/nodes/color_ramp_image.hpp
  src/nodes/color_ramp_image.cpp
  src/creative/alpha_kernels.hpp
  src/creative/alpha_kernels.cpp
  src/nodes/alpha_convert.hpp
  src/nodes/alpha_convert.cpp
  src/nodes/color_ramp_nodes.hpp
  src/nodes/color_ramp_nodes.cpp)

# Everything a composition's pixels depend on: the document reader, placement
# and blending, the render loop with its effects, text and colour-box tiles
# with the fonts they are drawn in, paint, storyboard boards, the colour
# adjustments of adjustment layers and the node handlers that bind and load
# sources. The Compositor and Scribble versions carry its identity, so no
# result of older code is served from the node cache.
tessary_implementation_component(compositor
  src/creative/compositor_state.hpp
  src/creative/compositor_state.cpp
  src/creative/compositor_geometry.hpp
  src/creative/compositor_geometry.cpp
  src/creative/compositor_render.hpp
  src/creative/compositor_render.cpp
  src/creative/text_layers.hpp
  src/creative/text_layers.cpp
  src/creative/text_layout.hpp
  src/creative/text_layout.cpp
  src/creative/font_catalog.hpp
  src/creative/font_catalog.cpp
  src/creative/internal/text_engine.hpp
  src/creative/internal/text_engine.cpp
  src/creative/internal/builtin_face.cpp
  src/creative/internal/tile_memory.hpp
  src/creative/internal/tile_memory.cpp
  src/creative/paint_raster.hpp
  src/creative/paint_raster.cpp
  src/creative/paint_document.hpp
  src/creative/paint_document.cpp
  src/creative/brush_ribbon.hpp
  src/creative/brush_ribbon.cpp
  src/creative/pixel_cache.hpp
  src/creative/pixel_cache.cpp
  src/creative/storyboard_render.hpp
  src/creative/storyboard_render.cpp
  src/creative/storyboard_layout.hpp
  src/creative/storyboard_layout.cpp
  src/creative/storyboard_document.hpp
  src/creative/storyboard_document.cpp
  src/graph/storyboard_ports.hpp
  src/graph/storyboard_ports.cpp
  src/imaging/color_adjustment.hpp
  src/imaging/color_adjustment.cpp
  src/nodes/compositor_nodes.hpp
  src/nodes/compositor_nodes.cpp)
