# The vesk-play program, its configuration files and its install rules.
# In the build tree the program is .libs/vesk-play and finds its two
# configuration files one level up, so it runs as built.

vesk_program(vesk-play SOURCES vesk-play.cpp LIBS vesk_play)

foreach(conf vesk-play.default.conf vesk-play.conf)
  configure_file(${conf} ${CMAKE_CURRENT_BINARY_DIR}/${conf} COPYONLY)
endforeach()

install(TARGETS vesk-play RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES vesk-play.default.conf DESTINATION /usr/share/vesk)
install(FILES vesk-play.conf DESTINATION /etc/vesk)
install(FILES vesk-play.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
