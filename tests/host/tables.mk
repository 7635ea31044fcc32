HOST_TESTS += tables
tables_SRCS := tests/host/tables_test.cpp src/tables.cpp tests/host/fakes/tables_env.cpp
