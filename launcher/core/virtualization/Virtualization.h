#pragma once

// Finds the product's databases that the file virtualization redirects into the user's profile,
// copies them to the common data folder and hands the rest to the administration tool (which
// ends the launcher); returns when there is nothing (more) to repair.
void CheckVirtualization();
