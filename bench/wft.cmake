kova_add_benchmark(NAME wft_model_bench SOURCES wft_model_bench.cpp DEPS kova-wft)
