# Package ostrim.kova.mev: the health-agent messages of libkova-pmclient, with the package-less
# MetricsAgentMessage they carry. Imports core.proto; no service, so no stub library.
kova_add_proto_library(NAME kova-proto-mev
  PROTOS metrics_agent_message.proto ostrim/kova/mev.proto
  DEPS kova-proto-core)
