find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_path(EIGEN3_INCLUDE_DIR Eigen/Core PATH_SUFFIXES eigen3 REQUIRED)

add_library(vardel_deps INTERFACE)
target_link_libraries(vardel_deps INTERFACE Threads::Threads ZLIB::ZLIB)
target_include_directories(vardel_deps SYSTEM INTERFACE ${EIGEN3_INCLUDE_DIR})
# Eigen's products run on the calling thread: each search thread has its own computation, and
# OpenMP teams inside every product would multiply the threads.
target_compile_definitions(vardel_deps INTERFACE EIGEN_DONT_PARALLELIZE)

if(VARDEL_BLAS STREQUAL "DNNL")
  find_package(OpenMP REQUIRED)
  find_path(DNNL_INCLUDE_DIR dnnl.h REQUIRED)
  find_library(DNNL_LIBRARY dnnl REQUIRED)
  target_include_directories(vardel_deps SYSTEM INTERFACE ${DNNL_INCLUDE_DIR})
  target_link_libraries(vardel_deps INTERFACE ${DNNL_LIBRARY} OpenMP::OpenMP_CXX)
  target_compile_definitions(vardel_deps INTERFACE VARDEL_USE_DNNL=1)
elseif(VARDEL_BLAS STREQUAL "OPENBLAS")
  find_path(OPENBLAS_INCLUDE_DIR cblas.h
            PATH_SUFFIXES openblas-pthread ${CMAKE_LIBRARY_ARCHITECTURE}/openblas-pthread openblas
            REQUIRED)
  find_library(OPENBLAS_LIBRARY openblas
               PATH_SUFFIXES openblas-pthread ${CMAKE_LIBRARY_ARCHITECTURE}/openblas-pthread
               REQUIRED)
  target_include_directories(vardel_deps SYSTEM INTERFACE ${OPENBLAS_INCLUDE_DIR})
  target_link_libraries(vardel_deps INTERFACE ${OPENBLAS_LIBRARY})
  target_compile_definitions(vardel_deps INTERFACE VARDEL_USE_OPENBLAS=1)
else()
  message(FATAL_ERROR "VARDEL_BLAS must be DNNL or OPENBLAS, not ${VARDEL_BLAS}")
endif()
