// Prints the root namespace that an empty "root_namespace" gives this program, so a test can
// run copies of it under other names.
#include <cstdio>

#include <boost/property_tree/ptree.hpp>

#include "metrics/metric_registry.h"

int main() {
  boost::property_tree::ptree tree;
  tree.put("root_namespace", "");
  std::printf("%s\n", kova::metrics::MetricRegistryOptions(tree).root_namespace.c_str());
  return 0;
}
