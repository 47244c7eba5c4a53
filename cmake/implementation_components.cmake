# The components whose implementation identity code can ask for by name
# (core/implementation_identity.hpp). List every file whose code or constants
# shape the component's results: headers with constant tables included.

# Normalising storyboard records and deriving their dynamic ports.
tessary_implementation_component(storyboard_model
  src/graph/storyboard_ports.hpp
  src/graph/storyboard_ports.cpp
  src/core/value_shapes.hpp
  src/core/value_shapes.cpp)
