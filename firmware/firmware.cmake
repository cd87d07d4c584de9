# The deliverable: the module compiled freestanding for i686 and linked twice, at two
# fixed execute-in-place addresses near the top of the 4 GB space.
set(FIRMWARE_BASE_A 0xFFE00000)
set(FIRMWARE_BASE_B 0xFFE80000)
set(FIRMWARE_CODE_BUDGET 327680)  # bytes of code plus read-only data per copy

set(FIRMWARE_FLAGS
  -m32 -march=i686 -ffreestanding -fno-exceptions -fno-rtti -fno-pic -fno-pie
  -fno-stack-protector -fno-threadsafe-statics -fno-asynchronous-unwind-tables
  -fno-unwind-tables -fno-common -mgeneral-regs-only -mpreferred-stack-boundary=2 -Os
  -ffunction-sections -fdata-sections)

add_library(firmware_objects OBJECT ${MODULE_SOURCES} ${PLATFORM_COMMON_SOURCES}
  ${PLATFORM_FIRMWARE_SOURCES})
target_include_directories(firmware_objects PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_compile_options(firmware_objects PRIVATE ${FIRMWARE_FLAGS} ${WARNINGS})
target_compile_definitions(firmware_objects PRIVATE FIRMWARE_BUILD=1)

set(FIRMWARE_IMAGES)
foreach(copy A B)
  set(base ${FIRMWARE_BASE_${copy}})
  set(script ${CMAKE_BINARY_DIR}/firmware/image-${copy}.ld)
  set(IMAGE_BASE ${base})
  configure_file(${CMAKE_SOURCE_DIR}/firmware/image.ld.in ${script} @ONLY)
  set(elf platform_early_init-${copy})
  add_executable(${elf} $<TARGET_OBJECTS:firmware_objects>)
  set_target_properties(${elf} PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${script})
  target_link_options(${elf} PRIVATE -m32 -nostdlib -nostartfiles -static -no-pie
    -Wl,-T,${script} -Wl,--gc-sections -Wl,--no-undefined -Wl,--build-id=none
    -Wl,-Map,${CMAKE_BINARY_DIR}/${elf}.map)
  # The PE32 form a PI PEI core dispatches, and a flat image for the flash layout.
  add_custom_command(TARGET ${elf} POST_BUILD
    COMMAND ${CMAKE_SOURCE_DIR}/firmware/make_images.sh $<TARGET_FILE:${elf}>
            ${CMAKE_BINARY_DIR}/${elf}
    VERBATIM)
  list(APPEND FIRMWARE_IMAGES ${elf})
endforeach()

set(FIRMWARE_CHECK ${CMAKE_SOURCE_DIR}/firmware/check_images.sh
  $<TARGET_FILE:platform_early_init-A> ${FIRMWARE_BASE_A}
  $<TARGET_FILE:platform_early_init-B> ${FIRMWARE_BASE_B}
  ${FIRMWARE_CODE_BUDGET} $<TARGET_OBJECTS:firmware_objects>)

# The build fails when an image does not pass the check: the stamp is written only
# after the check succeeds, and the default target needs it.
set(stamp ${CMAKE_BINARY_DIR}/firmware/images-checked.stamp)
add_custom_command(OUTPUT ${stamp}
  COMMAND ${FIRMWARE_CHECK}
  COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
  DEPENDS ${FIRMWARE_IMAGES} ${CMAKE_SOURCE_DIR}/firmware/check_images.sh
  COMMENT "Checking the firmware images"
  COMMAND_EXPAND_LISTS VERBATIM)
add_custom_target(firmware_images_checked ALL DEPENDS ${stamp})

add_test(NAME firmware_image_check COMMAND ${FIRMWARE_CHECK} COMMAND_EXPAND_LISTS)

# The check itself must refuse images that cannot run in place.
add_test(NAME firmware_image_check_refusals
  COMMAND ${CMAKE_SOURCE_DIR}/tests/firmware/check_images_test.sh
    ${CMAKE_SOURCE_DIR}/firmware/check_images.sh
    $<TARGET_FILE:platform_early_init-A> ${FIRMWARE_BASE_A})
