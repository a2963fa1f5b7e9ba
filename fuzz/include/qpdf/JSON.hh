// Stands in for qpdf's JSON.hh in the fuzz build only: clang 14 cannot
// compile that header against libstdc++ 12 in C++20 mode (a vector of an
// incomplete type), and nothing built here uses qpdf's JSON, which the
// other qpdf headers only name in declarations.
#pragma once
class JSON;
