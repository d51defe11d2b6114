#include "gtk_shell/gtk_app.hpp"

int main(int argc, char** argv) { return vorlo::app::run(argc, argv); }
