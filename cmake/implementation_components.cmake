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
