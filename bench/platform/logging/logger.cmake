kova_add_benchmark(NAME logger_bench SOURCES platform/logging/logger_bench.cpp DEPS kova-core)
