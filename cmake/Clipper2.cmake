# Static Clipper2 library built from the sources that scripts/setup.sh unpacks
# from their registry package.
set(KAVO_CLIPPER2_DIR "${PROJECT_SOURCE_DIR}/.cache/clipper2" CACHE PATH "Clipper2Lib source folder")

if(NOT EXISTS "${KAVO_CLIPPER2_DIR}/include/clipper2/clipper.h")
  message(FATAL_ERROR "Clipper2 sources not found in ${KAVO_CLIPPER2_DIR}; run scripts/setup.sh first")
endif()

add_library(Clipper2 STATIC
  "${KAVO_CLIPPER2_DIR}/src/clipper.engine.cpp"
  "${KAVO_CLIPPER2_DIR}/src/clipper.offset.cpp"
  "${KAVO_CLIPPER2_DIR}/src/clipper.rectclip.cpp")
target_include_directories(Clipper2 SYSTEM PUBLIC "${KAVO_CLIPPER2_DIR}/include")
set_target_properties(Clipper2 PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(Clipper2::Clipper2 ALIAS Clipper2)
