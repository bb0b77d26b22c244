# Optimisation comes from the build type alone (CMake's own flags); nothing here may override it.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
