# The picture of the offset search goes into a PNG: zlib compresses it.
find_package(ZLIB REQUIRED)
target_link_libraries(${target} PRIVATE ZLIB::ZLIB)
