# The web frontend (ui/) is built with the npm packages its package.json names, which the setup
# installs from the lockfile. Without them the build would stop late, deep inside the frontend's
# build script, on a missing import; this check stops at once and names the command to run.
# Included by the project (configure time); also runs as a script before each frontend build:
#   cmake -DUI_DIR=<ui folder> -P PlimoUiPackages.cmake

# Fails when a package of `ui_dir`/package.json (dependencies and devDependencies) has no
# node_modules/<name>/package.json.
function(plimo_check_ui_packages ui_dir)
  file(READ "${ui_dir}/package.json" manifest)
  set(missing)
  foreach(section dependencies devDependencies)
    string(JSON count ERROR_VARIABLE no_section LENGTH "${manifest}" ${section})
    if(no_section OR count EQUAL 0)
      continue()
    endif()
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON name MEMBER "${manifest}" ${section} ${i})
      if(NOT EXISTS "${ui_dir}/node_modules/${name}/package.json")
        list(APPEND missing ${name})
      endif()
    endforeach()
  endforeach()
  if(missing)
    list(JOIN missing ", " names)
    message(FATAL_ERROR
      "The web frontend's npm packages are not installed (missing from ${ui_dir}/node_modules: ${names}).\n"
      "Run `make setup` (or `bash scripts/setup`) once: it installs them from ui/package-lock.json. "
      "`make run` and `make test` run it by themselves.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED UI_DIR)
  plimo_check_ui_packages("${UI_DIR}")
endif()
