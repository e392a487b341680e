$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
[Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12
$phpDir = 'C:\php'
$packagePath = Join-Path $phpDir 'php_package.zip'
$packageDir = Join-Path $phpDir 'temp_pkg'
$extractDir = Join-Path $phpDir 'temp_extract'
$runtimeInstaller = Join-Path $phpDir 'vc_redist.x64.exe'
$sources = @(
  @{ Url = 'https://downloads.php.net/~windows/releases/php-8.3.31-nts-Win32-vs16-x64.zip'; Sha256 = 'AA11' },
  @{ Url = 'https://downloads.php.net/~windows/releases/archives/php-8.3.31-nts-Win32-vs16-x64.zip'; Sha256 = 'aa11' },
  @{ Url = 'https://community.chocolatey.org/api/v2/package/php/8.3.0'; Sha256 = 'BB22' }
)
$runtimeUrl = 'https://aka.ms/vs/17/release/vc_redist.x64.exe'
$runtimePublisher = 'Microsoft Corporation'
$resultFile = 'C:\Users\Ana\AppData\Local\Temp\quorvel-install-php-4242.result'
$lastValidationError = ''

function Write-Step([string]$text) {
  Write-Host ''
  Write-Host $text -ForegroundColor Cyan
}

function Reset-Folder([string]$path) {
  if (Test-Path -LiteralPath $path) { Remove-Item -LiteralPath $path -Recurse -Force }
  New-Item -ItemType Directory -Path $path -Force | Out-Null
}

function Find-PhpFolder([string]$root) {
  $found = Get-ChildItem -LiteralPath $root -Recurse -Force -File -Filter 'php.exe' -ErrorAction SilentlyContinue |
    Sort-Object FullName | Select-Object -First 1
  if ($found) { return $found.DirectoryName }
  return $null
}

function Test-Php {
  try {
    $output = & (Join-Path $phpDir 'php.exe') -v 2>&1 | Out-String
    if ($LASTEXITCODE -eq 0) { return $true }
    $script:lastValidationError = $output.Trim()
  } catch {
    $script:lastValidationError = $_.Exception.Message
  }
  return $false
}

function Write-Result([string]$text) {
  Set-Content -LiteralPath $resultFile -Value $text -Encoding ASCII -ErrorAction SilentlyContinue
}

try {
  New-Item -ItemType Directory -Path $phpDir -Force | Out-Null
  Set-Location -LiteralPath $phpDir

  Write-Step 'Baixando o PHP estável... Aguarde.'
  $downloaded = $false
  foreach ($source in $sources) {
    if ([string]::IsNullOrWhiteSpace($source.Url)) { continue }
    try {
      Invoke-WebRequest -Uri $source.Url -OutFile $packagePath -UseBasicParsing
      if (-not (Test-Path -LiteralPath $packagePath -PathType Leaf) -or (Get-Item -LiteralPath $packagePath).Length -le 0) {
        throw ('Nada foi baixado de ' + $source.Url + '.')
      }
      $digest = (Get-FileHash -LiteralPath $packagePath -Algorithm SHA256).Hash
      if ([string]::IsNullOrWhiteSpace($source.Sha256) -or $digest -ne $source.Sha256.Trim()) {
        throw ('O pacote baixado de ' + $source.Url + ' não confere com o resumo SHA-256 publicado; ele foi descartado.')
      }
      $downloaded = $true
      break
    } catch {
      Write-Host $_.Exception.Message -ForegroundColor Yellow
      Remove-Item -LiteralPath $packagePath -Force -ErrorAction SilentlyContinue
    }
  }
  if (-not $downloaded) { throw 'Não foi possível baixar o PHP automaticamente pelas fontes disponíveis.' }

  Write-Step 'Processando os arquivos...'
  Reset-Folder $packageDir
  Expand-Archive -LiteralPath $packagePath -DestinationPath $packageDir -Force
  $sourceDir = Find-PhpFolder $packageDir
  if (-not $sourceDir) {
    $inner = Get-ChildItem -LiteralPath $packageDir -Recurse -Force -File -Filter '*.zip' |
      Sort-Object Length -Descending | Select-Object -First 1
    if (-not $inner) { throw 'Não foi possível localizar um pacote válido do PHP após o download.' }
    Reset-Folder $extractDir
    Expand-Archive -LiteralPath $inner.FullName -DestinationPath $extractDir -Force
    $sourceDir = Find-PhpFolder $extractDir
    if (-not $sourceDir) { throw 'Não foi possível localizar php.exe após a extração.' }
  }

  if ((Resolve-Path -LiteralPath $sourceDir).Path.TrimEnd('\') -ne (Resolve-Path -LiteralPath $phpDir).Path.TrimEnd('\')) {
    Get-ChildItem -LiteralPath $sourceDir -Force | Copy-Item -Destination $phpDir -Recurse -Force
  }

  $phpExe = Join-Path $phpDir 'php.exe'
  if (-not (Test-Path -LiteralPath $phpExe -PathType Leaf)) { throw 'Não foi possível localizar php.exe após a instalação.' }
  $iniDevelopment = Join-Path $phpDir 'php.ini-development'
  if (Test-Path -LiteralPath $iniDevelopment -PathType Leaf) {
    Copy-Item -LiteralPath $iniDevelopment -Destination (Join-Path $phpDir 'php.ini') -Force
  }

  if (-not (Test-Php)) {
    Write-Step 'Instalando componentes do Windows necessários para o PHP...'
    Invoke-WebRequest -Uri $runtimeUrl -OutFile $runtimeInstaller -UseBasicParsing
    $signature = Get-AuthenticodeSignature -LiteralPath $runtimeInstaller
    $signer = ''
    if ($signature.SignerCertificate) {
      $signer = $signature.SignerCertificate.GetNameInfo([System.Security.Cryptography.X509Certificates.X509NameType]::SimpleName, $false)
    }
    if ($signature.Status -ne 'Valid' -or $signer -ne $runtimePublisher) {
      throw ('O instalador dos componentes do Windows não tem uma assinatura válida de ' + $runtimePublisher + '; ele não foi executado.')
    }
    Start-Process -FilePath $runtimeInstaller -ArgumentList '/install', '/quiet', '/norestart' -Wait | Out-Null
    if (-not (Test-Php)) { throw ('O PHP foi instalado, mas não iniciou corretamente. ' + $lastValidationError) }
  }

  $machinePath = [Environment]::GetEnvironmentVariable('Path', 'Machine')
  $parts = @()
  foreach ($part in ([string]$machinePath -split ';')) {
    $item = $part.Trim()
    if ($item -eq '' -or $item -ieq $phpDir) { continue }
    $parts += $item
  }
  $parts += $phpDir
  [Environment]::SetEnvironmentVariable('Path', ($parts -join ';'), 'Machine')
  if ([string]::IsNullOrWhiteSpace($env:Path)) {
    $env:Path = $phpDir
  } elseif (($env:Path -split ';') -notcontains $phpDir) {
    $env:Path = $env:Path.TrimEnd(';') + ';' + $phpDir
  }

  Write-Host ''
  Write-Host 'Finalmente! PHP instalado com sucesso.' -ForegroundColor Green
  Write-Result 'ok'
} catch {
  Write-Result 'falha'
  Write-Host ''
  Write-Host 'Falha ao instalar o PHP.' -ForegroundColor Red
  Write-Host $_.Exception.Message -ForegroundColor Red
  Read-Host 'Pressione Enter para fechar' | Out-Null
} finally {
  foreach ($leftover in @($packagePath, $packageDir, $extractDir, $runtimeInstaller)) {
    Remove-Item -LiteralPath $leftover -Recurse -Force -ErrorAction SilentlyContinue
  }
}
