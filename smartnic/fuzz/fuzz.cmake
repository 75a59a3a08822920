# Fuzz target of the tool-output readers of the node utility and the pnic lookups (seed corpus
# in fuzz/corpus/snutil_tool_output/: the fake tools' outputs). The murvet readers are private to
# both smartnic libraries, so the target compiles them itself.
kova_add_fuzz_target(NAME smartnic_tool_output_fuzz
  SOURCES fuzz/snutil_tool_output.cc detail/murvet_reader.cpp
  DEPS kova-snutil kova-zantuser kova-core Boost::iostreams Boost::headers
  CORPUS fuzz/corpus/snutil_tool_output)
