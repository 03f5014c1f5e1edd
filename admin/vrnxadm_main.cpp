// The administration program vrnxadm.
#include "admin/admin_start.h"

int main(int argc, char** argv) { return AdminRun(argc, argv, AdminParts{}); }
