// A scripted back end standing in for the window shell's binding in the browser tests.
// It lives only in the tests; the shipped page never carries it.
(function () {
  const params = new URLSearchParams(location.search);
  const fixture = params.get('fixture') || 'manage';
  const serverURL = params.get('server') || '';
  const calls = [];
  const handlers = {};
  const emitted = [];
  window.__calls = calls;
  window.__emitted = emitted;
  window.__emit = (event, ...data) => (handlers[event] || []).forEach((fn) => fn(...data));

  const catalog = [
    { key: 'smtp_email', route: 'smtp', name: 'Enviar e-mails via SMTP', description: 'Envia mensagens por um servidor SMTP.', prompt_file: 'skill_smtp.txt', prompt_text: 'POST /smtp/submit', enabled: false },
    { key: 'data_server', route: 'data-server', name: 'Servidor de dados', description: 'PHP e SQLite locais.', prompt_file: 'skill_data_server.txt', prompt_text: '', enabled: false },
    { key: 'web_get', route: 'web-get', name: 'Web get', description: 'Busca páginas da web.', prompt_file: 'skill_web_get.txt', prompt_text: 'GET', enabled: false },
    { key: 'task_scheduler', route: 'task-scheduler', name: 'Tarefas agendadas', description: 'Tarefas agendadas no crontab.', prompt_file: 'skill_task_scheduler.txt', prompt_text: '', enabled: false },
    { key: 'startup_windows', route: 'startup-windows', name: 'Iniciar com o sistema', description: 'Inicia com o sistema.', prompt_file: 'skill_startup.txt', prompt_text: '', enabled: false },
  ];
  const stamp = '2026-12-15 10:00:00';
  const apps = [
    { id: 'controle-vendas', name: 'Controle de Vendas', description: 'Pedidos, clientes e relatórios do mês.', created_at: stamp, updated_at: stamp, is_remote: false },
    { id: 'agenda-equipe', name: 'Agenda da Equipe', description: 'Compromissos e reuniões da equipe.', created_at: stamp, updated_at: stamp, is_remote: false },
    { id: 'catalogo-remoto', name: 'Catálogo Online', description: 'App publicado em outro computador da rede.', created_at: stamp, updated_at: stamp, is_remote: true },
  ];
  const appSkills = { 'controle-vendas': ['smtp_email'] };
  const backups = [
    { name: 'b-2026-12-03.zip', created_at: '03/12/2026 10:00', size_bytes: 2048 },
    { name: 'b-2026-12-02.zip', created_at: '02/12/2026 10:00', size_bytes: 4096 },
    { name: 'b-2026-12-01.zip', created_at: '01/12/2026 10:00', size_bytes: 1048576 },
  ];
  const boot = {
    app_id: 'quorvel', data_root: '/tmp/quorvel', apps_root: '/tmp/quorvel/apps', server_url: serverURL,
    launch_mode: 'manage', launch_app_id: '', launch_app_name: '', launch_description: '', launch_url: '',
    launch_error: '', startup_error: '', product_site_url: 'https://www.quorvel.example',
    support_url: 'https://www.quorvel.example/suporte', support_whatsapp_url: 'https://wa.me/5500000000000',
    support_tutorials_url: 'https://www.quorvel.example#videos', product_version: '1.0.135', vendor_name: 'ostrane',
    vendor_email: 'contato@quorvel.example', vendor_site_url: '', vendor_support: '', distribution_defaults: {},
    distribution_white_label: false, distribution_skills: null,
  };
  let update = { checked: true, available: false, required: false, current_version: '1.0.135' };
  let repairFails = false;

  switch (fixture) {
    case 'hostile':
      apps.splice(0, apps.length, {
        id: 'perigoso', name: '<img src=x onerror="window.__xss=1">', description: '<b onmouseover="window.__xss=2">negrito</b> & "aspas"',
        created_at: stamp, updated_at: stamp, is_remote: false,
      });
      break;
    case 'empty':
      apps.splice(0, apps.length);
      break;
    case 'update':
      update = { checked: true, available: true, required: false, current_version: '1.0.135', latest_version: '1.1.0' };
      break;
    case 'required':
      update = { checked: true, available: true, required: true, current_version: '1.0.135', latest_version: '1.2.0', minimum_version: '1.1.0' };
      break;
    case 'startup-error':
      boot.startup_error = 'não foi possível abrir o banco: arquivo corrompido';
      break;
    case 'startup-error-repair-fails':
      boot.startup_error = 'não foi possível abrir o banco';
      repairFails = true;
      break;
    case 'app':
    case 'app-browser-data':
      Object.assign(boot, { launch_mode: 'app', launch_app_id: 'controle-vendas', launch_app_name: 'Controle de Vendas', launch_url: `${serverURL}/apps/controle-vendas/` });
      // Without the data server the app's backups go through a task page.
      appSkills['controle-vendas'] = fixture === 'app' ? ['task_scheduler', 'data_server'] : ['task_scheduler'];
      break;
    case 'distributed':
      Object.assign(boot, {
        launch_mode: 'distributed', launch_app_id: 'controle-vendas', launch_app_name: 'Controle de Vendas',
        launch_url: `${serverURL}/apps/controle-vendas/`, distribution_white_label: true, vendor_name: 'Loja Exemplo',
        vendor_support: '+55 11 99999-0000',
      });
      appSkills['controle-vendas'] = ['startup_windows'];
      break;
    case 'remote-app':
      Object.assign(boot, { launch_mode: 'remote-app', launch_url: 'https://apps.example/catalogo/', server_url: serverURL });
      break;
    default:
      break;
  }

  function slug(text) {
    return String(text || '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '') || 'app';
  }
  const skillsOf = (id) => catalog.map((s) => ({ ...s, enabled: Boolean(id) && (appSkills[id] || []).includes(s.key) }));
  const need = (cond, text) => { if (!cond) throw new Error(text); };

  const ops = {
    Bootstrap: () => ({ ...boot }),
    GetRecentAIProvider: () => null,
    CheckProductUpdate: () => update,
    ListSkills: (id) => skillsOf(String(id || '').trim()),
    SetAppSkills: (id, keys) => { appSkills[id] = [...keys]; return null; },
    ListApps: () => apps.map((a) => ({ ...a })),
    SuggestAppID: (name) => slug(name),
    CreateApp: (name, id, description) => {
      const appID = slug(id);
      need(!apps.some((a) => a.id === appID), 'identificador já existe');
      const rec = { id: appID, name: String(name).trim(), description: String(description).trim(), created_at: stamp, updated_at: stamp, is_remote: false };
      apps.unshift(rec);
      return { ...rec };
    },
    UpdateApp: (id, name, description) => { const a = apps.find((x) => x.id === id); if (a) Object.assign(a, { name, description }); return null; },
    DeleteApp: (id) => { const i = apps.findIndex((a) => a.id === id); need(i >= 0, 'sql: no rows in result set'); apps.splice(i, 1); return null; },
    CreateRemoteApp: (name, id, description, url) => {
      need(/^https?:\/\/[^/]+/.test(url), 'url inválida');
      const rec = { id, name, description, created_at: stamp, updated_at: stamp, is_remote: true };
      apps.unshift(rec);
      return { ...rec };
    },
    LaunchApp: (id) => { need(apps.some((a) => a.id === id), 'este app ainda não tem index.html ou index.php'); return null; },
    ListRequirements: () => [],
    ListVersions: () => [],
    ListBackups: () => backups.map((b) => ({ ...b })),
    LaunchAppSecret: () => 'c0'.repeat(32),
    DeleteBackup: (id, name) => { const i = backups.findIndex((b) => b.name === name); need(i >= 0, 'backup inválido'); backups.splice(i, 1); return null; },
    OpenBackupFolder: () => null,
    GetGeneralGuidelines: () => '',
    OpenExternalURL: () => null,
    OpenDataRoot: () => null,
    OpenAppLocation: () => null,
    CreateDesktopShortcut: () => null,
    OpenInternalBrowserWindow: () => null,
    InternalBrowserFrontendReady: () => null,
    CopyText: () => null,
    QuitApp: () => null,
    RunIndexedDBBackup: (id) => `${serverURL}/__quorvel__/backup/${id}?task=backup`,
    // Long enough for a scenario to act while it runs.
    RunGeneralBackup: () => new Promise((resolve) => { setTimeout(() => resolve('/home/ana/Downloads/quorvel_backup_geral.zip'), 600); }),
    // Long enough for a scenario to try to dismiss its busy dialog.
    GenerateDistributionWithOptions: (id, options) => new Promise((resolve, reject) => {
      setTimeout(() => {
        if (options.vendor_name === 'cancelar') reject(new Error('nenhuma pasta selecionada'));
        else resolve({ folder_path: `/home/ana/saida/${id}`, exe_path: `/home/ana/saida/${id}/${id}`, readme_path: `/home/ana/saida/${id}/leia-me.txt`, zip_path: '', installer_path: '', icon_applied: true, message: 'Distribuição gerada com sucesso.' });
      }, 600);
    }),
    RepairMainDatabase: () => {
      need(!repairFails, 'disco somente leitura');
      return { success: true, message: 'Banco verificado e reparado.', steps: ['tabela apps verificada', 'índice criado'], tables_created: 1, columns_added: 2, indexes_created: 3 };
    },
  };

  window.quorvel = {
    call(name, ...args) {
      calls.push([name, ...args]);
      const op = ops[name];
      if (!op) return Promise.reject(new Error(`operação desconhecida: ${name}`));
      return new Promise((resolve, reject) => {
        setTimeout(() => {
          try {
            Promise.resolve(op(...args)).then((v) => resolve(JSON.parse(JSON.stringify(v ?? null))), reject);
          } catch (err) { reject(err); }
        }, 5);
      });
    },
    has: (name) => name in ops,
    on(event, fn) { (handlers[event] ||= []).push(fn); return () => { handlers[event] = handlers[event].filter((f) => f !== fn); }; },
    emit(event, ...data) { emitted.push([event, ...data]); },
    runtime: {},
  };
}());
