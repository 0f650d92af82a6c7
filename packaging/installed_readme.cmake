# The README as installed: the source tree's, with its opening (the commands
# that run from a source tree) replaced by what an installed copy can do.
#   cmake -DSOURCE=README.md -DOUTPUT=... -P installed_readme.cmake
file(READ ${SOURCE} text)
string(FIND "${text}" "\n# zolvane\n" start)
if(start LESS 0)
  message(FATAL_ERROR "${SOURCE} has no \"# zolvane\" heading")
endif()
math(EXPR start "${start} + 1")
string(SUBSTRING "${text}" ${start} -1 body)
set(opening [=[
```
zolvane-sim &
zolvane --port=/dev/pts/N /usr/share/doc/zolvane/examples/sample.mot
```

This is the README of an installed zolvane. `zolvane-sim` starts a
simulated SH7045F in boot mode and prints the path of its terminal
(`/dev/pts/N`); the second command writes the sample program into it. The
sample lies in `examples/` beside this file: in `/usr/share/doc/zolvane/`
from the Debian package, in `share/doc/zolvane/` below the prefix of
`cmake --install` (`/usr/local` unless `--prefix` says otherwise). The
commands below that start with `scripts/` belong to the source tree, which
also has a demo that checks the simulated chip's flash against the file
(`scripts/demo`) and the test suite (`scripts/test`).

]=])
file(WRITE ${OUTPUT} "${opening}${body}")
