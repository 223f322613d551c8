# zc-install.ps1: installs zorvan-core (zc) for the current user on Windows, or updates the
# installed copy, without administrator rights.
#
# Two uses:
#   Fetched and run by a person, in PowerShell:
#     irm @ZC_RELEASES_URL@/core/install.ps1 | iex
#   Run from a file next to a release zip, as `zc machine add` and `zc machine update` do:
#     powershell -NoProfile -ExecutionPolicy Bypass -File zc-install.ps1 zc-install.zip [session]
#
# Environment:
#   ZC_INSTALL_DIR       install folder (default: %LOCALAPPDATA%\Programs\zorvan-core)
#   ZC_VERSION           release to install (default: the newest)
#   ZORVAN_RELEASES_URL  release server (default: @ZC_RELEASES_URL@)

& {
  param([string]$Zip, [string]$Session, [string]$Self)

  if ($Session) { $env:ZC_SESSION = $Session }

  $ErrorActionPreference = 'Stop'
  $ProgressPreference = 'SilentlyContinue'

  $base = $env:ZORVAN_RELEASES_URL
  if (-not $base) { $base = '@ZC_RELEASES_URL@' }
  $base = $base.TrimEnd('/')

  $dir = $env:ZC_INSTALL_DIR
  if (-not $dir) { $dir = Join-Path $env:LOCALAPPDATA 'Programs\zorvan-core' }

  $arch = $env:PROCESSOR_ARCHITEW6432
  if (-not $arch) { $arch = $env:PROCESSOR_ARCHITECTURE }
  if ($arch -ne 'AMD64') { throw "zc: no build for $arch Windows yet (x64 only)" }
  $target = 'windows-x86_64'

  $tar = Join-Path $env:SystemRoot 'System32\tar.exe'
  if (-not (Get-Command curl.exe -ErrorAction SilentlyContinue) -or -not (Test-Path -LiteralPath $tar)) {
    throw 'zc: needs curl.exe and tar.exe (Windows 10 1803 or newer)'
  }

  $scratch = Join-Path ([System.IO.Path]::GetTempPath()) ("zc-install-" + $PID)
  New-Item -ItemType Directory -Force -Path $scratch | Out-Null
  try {
    $zcZip = Join-Path $scratch 'zc.zip'
    if ($Zip) {
      Copy-Item -LiteralPath $Zip -Destination $zcZip -Force
    } else {
      if ($env:ZC_VERSION) {
        $manifest = "$base/core/$($env:ZC_VERSION)/manifest.json"
      } else {
        $manifest = "$base/core/latest.json"
      }
      $manifestFile = Join-Path $scratch 'manifest.json'
      & curl.exe -fsSL -o $manifestFile $manifest
      if ($LASTEXITCODE -ne 0) { throw "zc: cannot reach $manifest" }
      $list = Get-Content -Raw -LiteralPath $manifestFile | ConvertFrom-Json
      $t = $null
      if ($list.targets) { $t = $list.targets.$target }
      if (-not $t -or -not $t.url -or -not $t.sha256) { throw "zc: no build for $target in $manifest" }

      $mark = 'install'
      if (Test-Path -LiteralPath (Join-Path $dir 'zorvan-core.exe')) { $mark = 'update' }
      $url = $t.url
      if ($url.StartsWith("$base/", [System.StringComparison]::Ordinal) -and -not $url.Contains('?') -and -not $url.Contains('#')) {
        $url = "$($url)?src=$mark"
      }
      & curl.exe -fsSL -o $zcZip $url
      if ($LASTEXITCODE -ne 0) { throw "zc: download failed: $($t.url)" }

      $sha = [System.Security.Cryptography.SHA256]::Create()
      $stream = [System.IO.File]::OpenRead($zcZip)
      try { $digest = $sha.ComputeHash($stream) } finally { $stream.Dispose(); $sha.Dispose() }
      $hex = -join ($digest | ForEach-Object { $_.ToString('x2') })
      if ($hex -ne $t.sha256) { throw 'zc: the download is damaged (checksum mismatch); try again' }
    }

    $unpacked = Join-Path $scratch 'zc'
    New-Item -ItemType Directory -Force -Path $unpacked | Out-Null
    & $tar -xf $zcZip -C $unpacked
    if ($LASTEXITCODE -ne 0 -or -not (Test-Path -LiteralPath (Join-Path $unpacked 'conpty\conpty.dll'))) {
      throw 'zc: the download holds no complete zc'
    }

    $newExe = Join-Path $unpacked 'zorvan-core.exe'
    $versionText = & $newExe --version
    if ($LASTEXITCODE -ne 0) { throw 'zc: the downloaded zc does not run on this machine' }
    $version = "$(@($versionText)[0])".Trim() -replace '^zc ', ''

    New-Item -ItemType Directory -Force -Path $dir | Out-Null
    $exe = Join-Path $dir 'zorvan-core.exe'
    if (Test-Path -LiteralPath $exe) {
      & $exe update --from $newExe | Out-Null
      if ($LASTEXITCODE -ne 0) { throw "zc: updating $exe failed (see above)" }
      Write-Output "zc updated to $version."
    } else {
      Copy-Item -LiteralPath $newExe -Destination $exe -Force
      Copy-Item -LiteralPath (Join-Path $unpacked 'conpty') -Destination $dir -Recurse -Force
      Write-Output "zc $version installed into $dir."
    }
    try { Copy-Item -LiteralPath (Join-Path $unpacked 'THIRD-PARTY-NOTICES') -Destination $dir -Force } catch { }

    $zcLink = Join-Path $dir 'zc.exe'
    if (-not (Get-Command zc -ErrorAction SilentlyContinue) -and -not (Test-Path -LiteralPath $zcLink)) {
      New-Item -ItemType HardLink -Path $zcLink -Target $exe | Out-Null
    }

    $key = [Microsoft.Win32.Registry]::CurrentUser.OpenSubKey('Environment', $true)
    try {
      $old = $key.GetValue('Path', '', [Microsoft.Win32.RegistryValueOptions]::DoNotExpandEnvironmentNames)
      $kind = [Microsoft.Win32.RegistryValueKind]::ExpandString
      if ($key.GetValueNames() -contains 'Path') { $kind = $key.GetValueKind('Path') }
      $want = $dir.TrimEnd('\')
      $listed = $false
      foreach ($entry in ($old -split ';')) {
        if ($entry.Trim().TrimEnd('\') -ieq $want) { $listed = $true }
      }
      if (-not $listed) {
        $trimmed = $old.TrimEnd(';')
        if ($trimmed) { $new = "$trimmed;$dir" } else { $new = $dir }
        $key.SetValue('Path', $new, $kind)
        [System.Environment]::SetEnvironmentVariable('ZC_INSTALLING', '1', 'User')
        [System.Environment]::SetEnvironmentVariable('ZC_INSTALLING', $null, 'User')
        Write-Output "Added $dir to your PATH: new terminals have zc."
      }
    } finally {
      $key.Close()
    }
    if (-not (($env:Path -split ';') -contains $dir)) { $env:Path = "$($env:Path);$dir" }
    Write-Output 'Agents: zc --skill. People: zc --help.'
  } finally {
    Remove-Item -LiteralPath $scratch -Recurse -Force -ErrorAction SilentlyContinue
    if ($Zip) {
      Remove-Item -LiteralPath $Zip -Force -ErrorAction SilentlyContinue
      if ($Self) { Remove-Item -LiteralPath $Self -Force -ErrorAction SilentlyContinue }
    }
  }
} $args[0] $args[1] $PSCommandPath
