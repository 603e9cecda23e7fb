# logind inhibitors and UPower over GDBus (GIO comes with GTK).
target_sources(ambrel_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/logind_power.cpp)
