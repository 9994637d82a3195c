# Writes OUT, a C++ file that holds the bytes of IN as DefaultIconPNG's data.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}"
  "// Generated from ${IN}; do not edit.\n"
  "#include \"gui/app.h\"\n"
  "namespace corvane::gui {\n"
  "std::vector<std::uint8_t> DefaultIconPNG() {\n"
  "  static const std::uint8_t data[] = {${bytes}};\n"
  "  return std::vector<std::uint8_t>(data, data + sizeof data);\n"
  "}\n"
  "}  // namespace corvane::gui\n")
