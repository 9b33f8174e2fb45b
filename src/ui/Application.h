#pragma once
// The program: start-up order, login gate, message loop. main() only calls this.
int RunVantrel(int argc, char** argv);
