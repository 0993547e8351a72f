# What a firmware build stages (DESTDIR=<stage> cmake --install <build>
# --prefix /usr): every deliverable at its usual place on the gateway, and
# nothing of the tests, peers or benchmarks. tests/install checks the list.
#
#   bin      tarnwick, nscfg-export, korvo-agent (installed by agent/) and
#            the tools
#   sbin     the monitors (the agent starts /usr/sbin/brennic)
#   lib      libdevconf.so, libdevconf-lite.so
#   include  devconf.h, devconf_platform.h
#   share/korvo  the agent's shadow schema (installed by agent/)
#   /lib/modules/<kernel release>/extra  quelm.ko
foreach(t tarnwick nscfg-export fw-header-check lte-at-tool radio-mcu-tool ulbex)
  if(TARGET ${t})
    install(TARGETS ${t} RUNTIME DESTINATION bin)
  endif()
endforeach()
foreach(t brennic meskot trobik)
  if(TARGET ${t})
    install(TARGETS ${t} RUNTIME DESTINATION sbin)
  endif()
endforeach()
foreach(t libdevconf libdevconf-lite)
  if(TARGET ${t})
    install(TARGETS ${t} LIBRARY DESTINATION lib)
  endif()
endforeach()
if(TARGET libdevconf)
  install(FILES ${CMAKE_SOURCE_DIR}/devconf/devconf.h
    ${CMAKE_SOURCE_DIR}/devconf/platform/devconf_platform.h DESTINATION include)
endif()
if(TARGET quelm)
  # kmod/quelm notes the release of the headers it builds against.
  file(STRINGS ${CMAKE_BINARY_DIR}/kmod/quelm/kernel-release _quelm_release LIMIT_COUNT 1)
  install(FILES ${CMAKE_BINARY_DIR}/kmod/quelm/kbuild/quelm.ko
    DESTINATION /lib/modules/${_quelm_release}/extra OPTIONAL)
endif()
