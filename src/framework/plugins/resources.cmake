target_sources(ambrel_framework PRIVATE ${CMAKE_CURRENT_LIST_DIR}/resources.cpp)
