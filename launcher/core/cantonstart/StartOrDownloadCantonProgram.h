#pragma once
// What a click on a canton button starts: the installed declaration program of strKanton,
// strJahr and strNatJur, or the download of its package through the package servers.
void StartOrDownloadCantonProgram();
