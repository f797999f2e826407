# The sanitizer presets instrument every target, the driver module included,
# so a fault inside the module is seen the same way as one in the platform.
if(HIDCFU_SANITIZE)
    string(REPLACE ";" "," _hidcfu_san "${HIDCFU_SANITIZE}")
    add_compile_options(-fsanitize=${_hidcfu_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${_hidcfu_san})
    add_compile_definitions(HIDCFU_SANITIZED=1)
endif()
