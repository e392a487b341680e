<?php
// QUORVEL_DATA_SERVER_API_CORE_V6: the app's managed data API, kept by Quorvel.
// Changes to this file are replaced; the app's own actions live in its index.php.
declare(strict_types=1);
date_default_timezone_set('America/Sao_Paulo');

const QUORVEL_DB_FILE = __DIR__ . DIRECTORY_SEPARATOR . 'data.sqlite';
const QUORVEL_BACKUP_DIR = __DIR__ . DIRECTORY_SEPARATOR . 'backup';
// A bcrypt hash of the access password, or '' when the API asks for none.
const QUORVEL_ACCESS_PASSWORD = __QUORVEL_ACCESS_PASSWORD__;
// The program's own front end.
const QUORVEL_FRONT_END_ORIGIN = 'quorvel://app';

function quorvel_answer(array $data, int $status = 200): void
{
    http_response_code($status);
    header('Content-Type: application/json; charset=utf-8');
    echo json_encode($data, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES);
    exit;
}

// Cross-origin callers are only this server's own addresses, the program's
// local server and its front end: any other web site the user visits must not
// read or change the app's database.
function quorvel_origin_allowed(string $origin): bool
{
    $origin = strtolower(rtrim(trim($origin), '/'));
    $port = (string) ($_SERVER['SERVER_PORT'] ?? '');
    $allowed = [QUORVEL_FRONT_END_ORIGIN, 'http://127.0.0.1:' . $port, 'http://localhost:' . $port];
    $lan = trim((string) getenv('QUORVEL_DATA_SERVER_LAN_HOST'));
    if ($lan !== '') {
        $allowed[] = 'http://' . $lan . ':' . $port;
    }
    $trusted = preg_split('/[\s,]+/', (string) getenv('QUORVEL_DATA_SERVER_TRUSTED_ORIGINS'), -1, PREG_SPLIT_NO_EMPTY);
    foreach (array_merge($allowed, $trusted ?: []) as $candidate) {
        if ($origin === strtolower(rtrim($candidate, '/'))) {
            return true;
        }
    }
    // With local-network access, this computer's addresses as they are now.
    $prefix = 'http://';
    $suffix = ':' . $port;
    if ($lan === '' || !str_starts_with($origin, $prefix) || !str_ends_with($origin, $suffix)
        || !function_exists('net_get_interfaces')) {
        return false;
    }
    $name = substr($origin, strlen($prefix), -strlen($suffix));
    foreach (net_get_interfaces() ?: [] as $interface) {
        foreach ($interface['unicast'] ?? [] as $unicast) {
            if (($unicast['address'] ?? null) === $name && filter_var($name, FILTER_VALIDATE_IP, FILTER_FLAG_IPV4)) {
                return true;
            }
        }
    }
    return false;
}

function quorvel_password_ok(string $presented): bool
{
    if (QUORVEL_ACCESS_PASSWORD === '') {
        return true;
    }
    return $presented !== '' && password_verify($presented, QUORVEL_ACCESS_PASSWORD);
}

function quorvel_refuse_password(): void
{
    quorvel_answer(['ok' => false, 'error' => 'Senha de acesso invalida.', 'code' => 'invalid_password'], 403);
}

function quorvel_db(): PDO
{
    if (!is_dir(QUORVEL_BACKUP_DIR) && !@mkdir(QUORVEL_BACKUP_DIR, 0755, true) && !is_dir(QUORVEL_BACKUP_DIR)) {
        throw new RuntimeException('Não foi possível criar a pasta de backups.');
    }
    $pdo = new PDO('sqlite:' . QUORVEL_DB_FILE, null, null, [
        PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION,
        PDO::ATTR_DEFAULT_FETCH_MODE => PDO::FETCH_ASSOC,
        PDO::ATTR_TIMEOUT => 8,
    ]);
    $pdo->exec('PRAGMA journal_mode=WAL');
    $pdo->exec('PRAGMA busy_timeout=8000');
    $pdo->exec('PRAGMA synchronous=NORMAL');
    $pdo->exec('PRAGMA foreign_keys=ON');
    return $pdo;
}

// VACUUM INTO reads one snapshot of the database, write-ahead log included, so
// the copy holds every committed transaction while writers go on. It goes to
// a temporary name first: a second backup in the same second replaces the
// first whole, and a failed one leaves no partial file behind.
function quorvel_make_backup(PDO $pdo, string $prefix): string
{
    $name = $prefix . '_' . date('Y-m-d-H-i-s') . '.sqlite';
    $target = QUORVEL_BACKUP_DIR . DIRECTORY_SEPARATOR . $name;
    $partial = QUORVEL_BACKUP_DIR . DIRECTORY_SEPARATOR . '.' . $name . '.' . bin2hex(random_bytes(6)) . '.tmp';
    try {
        $pdo->prepare('VACUUM INTO ?')->execute([$partial]);
        if (!@rename($partial, $target)) {
            throw new RuntimeException('Não foi possível gravar o backup ' . $name . '.');
        }
    } finally {
        if (is_file($partial)) {
            @unlink($partial);
        }
    }
    return $name;
}

// The backup API writes the backup's pages through a connection to the live
// database, so its write-ahead log and the other connections see the restored
// content and no stale log is ever applied over it.
function quorvel_restore_from(string $file): void
{
    $source = new SQLite3($file, SQLITE3_OPEN_READONLY);
    $source->enableExceptions(true);
    $live = new SQLite3(QUORVEL_DB_FILE, SQLITE3_OPEN_READWRITE | SQLITE3_OPEN_CREATE);
    $live->enableExceptions(true);
    $live->busyTimeout(8000);
    try {
        if (!$source->backup($live)) {
            throw new RuntimeException('Não foi possível restaurar o backup: ' . $live->lastErrorMsg());
        }
    } finally {
        $source->close();
        $live->close();
    }
}

function quorvel_file_name(mixed $value): string
{
    if (!is_string($value) && !is_int($value) && !is_float($value)) {
        return '';
    }
    $name = basename(str_replace('\\', '/', trim((string) $value)));
    return ($name === '.' || $name === '..') ? '' : $name;
}

function quorvel_is_backup_name(string $name): bool
{
    return $name !== '' && preg_match('/\.sqlite$/i', $name) === 1;
}

function quorvel_list_backups(): array
{
    if (!is_dir(QUORVEL_BACKUP_DIR)) {
        return [];
    }
    $names = @scandir(QUORVEL_BACKUP_DIR, SCANDIR_SORT_DESCENDING) ?: [];
    $list = [];
    foreach ($names as $name) {
        if ($name === '.' || $name === '..' || !quorvel_is_backup_name($name)) {
            continue;
        }
        $path = QUORVEL_BACKUP_DIR . DIRECTORY_SEPARATOR . $name;
        if (!is_file($path)) {
            continue;
        }
        $modified = @filemtime($path);
        $size = @filesize($path);
        $list[] = [
            'name' => $name,
            'created_at' => date('d/m/Y H:i:s', $modified === false ? time() : $modified),
            'size_bytes' => $size === false ? 0 : $size,
        ];
    }
    usort($list, static fn(array $a, array $b): int => strcmp($b['name'], $a['name']));
    return $list;
}

$origin = $_SERVER['HTTP_ORIGIN'] ?? null;
if (is_string($origin) && !quorvel_origin_allowed($origin)) {
    quorvel_answer(['ok' => false, 'error' => 'Origem não permitida.', 'code' => 'origin_not_allowed'], 403);
}
header('Access-Control-Allow-Origin: ' . (is_string($origin) ? $origin : '*'));
header('Vary: Origin');
header('Access-Control-Allow-Credentials: false');
header('Access-Control-Allow-Headers: Content-Type, X-Quorvel-App-ID, X-Requested-With, X-Quorvel-Access-Password');
header('Access-Control-Allow-Methods: GET, POST, OPTIONS');
if (($_SERVER['REQUEST_METHOD'] ?? 'GET') === 'OPTIONS') {
    http_response_code(204);
    exit;
}

$payload = json_decode((string) file_get_contents('php://input'), true);
if (!is_array($payload)) {
    $payload = [];
}
$action = $_GET['action'] ?? '';
$action = is_string($action) ? trim($action) : '';
if ($action === '') {
    $fromBody = $payload['action'] ?? '';
    $action = is_scalar($fromBody) ? trim((string) $fromBody) : '';
}
if ($action === '') {
    $action = 'status';
}

$presented = $payload['password'] ?? null;
$presented = is_string($presented) ? trim($presented) : '';
if ($presented === '') {
    $header = $_SERVER['HTTP_X_QUORVEL_ACCESS_PASSWORD'] ?? '';
    $presented = is_string($header) ? trim($header) : '';
}
$requiresPassword = QUORVEL_ACCESS_PASSWORD !== '';

try {
    if ($action === 'status') {
        quorvel_answer([
            'ok' => true,
            'engine' => 'sqlite',
            'database' => 'data.sqlite',
            'time' => date('c'),
            'requires_password' => $requiresPassword,
        ]);
    }
    if ($action === 'validate_password') {
        if (!quorvel_password_ok($presented)) {
            quorvel_answer([
                'ok' => false,
                'valid' => false,
                'error' => 'Senha de acesso invalida.',
                'code' => 'invalid_password',
            ], 403);
        }
        quorvel_answer(['ok' => true, 'valid' => true, 'requires_password' => $requiresPassword]);
    }
    $guarded = ['query', 'execute', 'transaction', 'backup', 'list_backups', 'restore', 'delete_backups'];
    if (!in_array($action, $guarded, true)) {
        quorvel_answer(['ok' => false, 'error' => 'Ação inválida.'], 400);
    }
    if (!quorvel_password_ok($presented)) {
        quorvel_refuse_password();
    }
    if ($action === 'query' || $action === 'execute' || $action === 'transaction') {
        quorvel_answer([
            'ok' => false,
            'error' => 'A API gerenciada do Quorvel não executa SQL arbitrário. Crie ações PHP nomeadas com PDO/prepared statements para cada operação do app.',
            'code' => 'arbitrary_sql_disabled',
        ], 400);
    }
    if ($action === 'backup') {
        quorvel_answer(['ok' => true, 'backup' => quorvel_make_backup(quorvel_db(), 'backup')]);
    }
    if ($action === 'list_backups') {
        quorvel_answer(['ok' => true, 'backups' => quorvel_list_backups()]);
    }
    if ($action === 'restore') {
        $name = quorvel_file_name($payload['file'] ?? '');
        if ($name === '') {
            $name = quorvel_file_name($_GET['file'] ?? '');
        }
        $file = QUORVEL_BACKUP_DIR . DIRECTORY_SEPARATOR . $name;
        if (!quorvel_is_backup_name($name) || !is_file($file)) {
            quorvel_answer(['ok' => false, 'error' => 'Backup não encontrado.'], 404);
        }
        // The safety copy comes first; without it nothing is replaced.
        $before = quorvel_make_backup(quorvel_db(), 'antes_restaurar');
        quorvel_restore_from($file);
        quorvel_answer(['ok' => true, 'restored' => $name, 'before_restore_backup' => $before]);
    }
    $files = $payload['files'] ?? [];
    $deleted = [];
    foreach (is_array($files) && array_values($files) === $files ? $files : [] as $value) {
        $name = quorvel_file_name($value);
        $file = QUORVEL_BACKUP_DIR . DIRECTORY_SEPARATOR . $name;
        if (quorvel_is_backup_name($name) && is_file($file) && @unlink($file)) {
            $deleted[] = $name;
        }
    }
    quorvel_answer(['ok' => true, 'deleted' => $deleted]);
} catch (Throwable $e) {
    quorvel_answer(['ok' => false, 'error' => $e->getMessage()], 500);
}
