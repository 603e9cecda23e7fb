target_sources(ambrel_framework PRIVATE ${CMAKE_CURRENT_LIST_DIR}/desktop_group.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/image_resource.cpp)
