# Warning flags for every target of the project.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(MORVANE_WERROR)
  add_compile_options(-Werror)
endif()
