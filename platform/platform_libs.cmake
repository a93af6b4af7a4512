target_link_libraries(platform PUBLIC sqlite3)
