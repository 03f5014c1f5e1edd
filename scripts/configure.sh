# Sourced by the scripts that build: vrn_configure FOLDER [cmake options...]
# configures a build folder, a new one with Ninja, one made before (by a
# plain "cmake -S . -B build", with Makefiles) with the generator it was made
# with, since CMake refuses to change it.
vrn_configure() {
  local folder=$1
  shift
  if [ -f "$folder/CMakeCache.txt" ]; then
    cmake -S . -B "$folder" "$@"
  else
    cmake -S . -B "$folder" -G Ninja "$@"
  fi
}
